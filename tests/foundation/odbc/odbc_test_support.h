#pragma once
// What the database-layer tests share: connection objects opened on the run's private
// MariaDB server with the MariaDB dialect, and small readers of results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/odbc/db_direct_access_impl.h"
#include "foundation/odbc/db_direct_access_result_impl.h"
#include "platform/com/com_ptr.h"
#include "tests/support/mariadb_server.h"

namespace odbctest {

inline SqlDialect MariaDb(std::wstring driver = testsupport::MariaDbServer::kDriver) {
    return SqlDialect(SqlDialectKind::eMariaDb, std::move(driver));
}

// A new connection object (one reference) with the MariaDB dialect, not yet opened.
inline CComPtr<CDbDirectAccessImpl> NewConnection(SqlDialect dialect = MariaDb()) {
    CDbDirectAccessImpl* raw = nullptr;
    EXPECT_EQ(CDbDirectAccessImpl::CreateInstance(&raw), S_OK);
    raw->mvSetDialect(std::move(dialect));
    return CComPtr<CDbDirectAccessImpl>(raw);
}

// A connection opened on the test server with the service login, `database` made current.
inline CComPtr<CDbDirectAccessImpl> Connect(const std::wstring& database = L"") {
    const auto& server = testsupport::MariaDbServer::Get();
    auto connection = NewConnection();
    EXPECT_EQ(connection->mhOpen(server.server().c_str(), L"", server.user().c_str(), server.password().c_str(), 0),
              S_OK);
    if (!database.empty()) {
        std::wstring use = L"USE [";
        for (wchar_t c : database) use += c == L']' ? std::wstring(L"]]") : std::wstring(1, c);
        EXPECT_EQ(connection->Execute((use + L"]").c_str()), S_OK);
    }
    return connection;
}

inline std::wstring Text(BSTR value) { return value ? std::wstring(value, SysStringLen(value)) : std::wstring(); }

// The forward view of a query's result.
inline CComPtr<IDbDirectAccessNoScrollResult> Forward(IDbDirectAccess* connection, const wchar_t* sql) {
    CComPtr<IDbDirectAccessResult> result;
    EXPECT_EQ(connection->Query(sql, &result), S_OK) << testing::PrintToString(std::wstring(sql));
    CComPtr<IDbDirectAccessNoScrollResult> forward;
    if (result) {
        EXPECT_EQ(result.QueryInterface(&forward), S_OK);
    }
    return forward;
}

// Column 1 of the first row, read forward as text.
inline std::wstring FirstText(IDbDirectAccess* connection, const wchar_t* sql) {
    auto forward = Forward(connection, sql);
    if (!forward) return L"<no result>";
    VARIANT_BOOL row = VARIANT_FALSE;
    EXPECT_EQ(forward->Fetch(&row), S_OK);
    if (!row) return L"<no row>";
    BSTR value = nullptr;
    EXPECT_EQ(forward->GetString(1, &value), S_OK);
    std::wstring text = Text(value);
    SysFreeString(value);
    return text;
}

}  // namespace odbctest
