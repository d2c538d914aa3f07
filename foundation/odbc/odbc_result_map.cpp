#include "foundation/odbc/odbc_result_map.h"

#include "foundation/odbc/db_errors.h"
#include "platform/core/utf16.h"

HRESULT ClassifyOdbcDiagnostic(std::wstring_view sqlState, LONG nativeError, std::wstring_view message) {
    const bool namesLinkedServer = message.find(L"sp_addlinkedserver") != std::wstring_view::npos;
    if (sqlState == L"22002") return E_DB_UNEXPECTED_NULL;
    // The SQL Server driver reports a transaction count mismatch after a procedure as 25000/266;
    // the statement itself has run.
    if (sqlState == L"25000" && nativeError == 266) return S_OK;
    if (sqlState == L"40001") return E_DB_LOCKED;
    if (sqlState == L"08S01") return E_DB_LINK_FAILURE;
    if (sqlState == L"01000") return E_DB_LINK_FAILURE;
    // ODBC 3 drivers say HYT00 and 42000 where ODBC 2 drivers said S1T00 and 37000.
    if (sqlState == L"S1T00" || sqlState == L"HYT00") return E_DB_LOCKED;
    if ((sqlState == L"37000" || sqlState == L"42000") && namesLinkedServer) return E_DB_NO_INDEXING;
    if (sqlState == L"28000") return E_DB_LOGIN_FAILED;
    // A connection that the driver already knows to be gone reports 08003 on every later
    // call, the statement allocation included; it is the same lost link.
    if (sqlState == L"08003") return E_DB_LINK_FAILURE;
    return E_DB_ACCESS;
}

HRESULT MapOdbcResult(SQLRETURN rc, SQLHDBC connection, SQLHSTMT statement, SQLSMALLINT record,
                      SQLSMALLINT* diagResult) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return S_OK;
    if (rc == SQL_NO_DATA) return S_FALSE;

    SQLWCHAR state[6] = {};
    SQLINTEGER nativeError = 0;
    SQLWCHAR message[4096] = {};
    SQLSMALLINT messageLength = 0;
    const SQLRETURN diag = statement != SQL_NULL_HSTMT
                               ? SQLGetDiagRecW(SQL_HANDLE_STMT, statement, record, state, &nativeError,
                                                message, 4096, &messageLength)
                               : SQLGetDiagRecW(SQL_HANDLE_DBC, connection, record, state, &nativeError,
                                                message, 4096, &messageLength);
    if (diagResult) *diagResult = diag;
    // SQL_SUCCESS_WITH_INFO here means the message did not fit: the record is not trusted.
    if (diag != SQL_SUCCESS) return E_DB_ACCESS;

    auto text = [](const SQLWCHAR* units, size_t max) {
        size_t n = 0;
        while (n < max && units[n] != 0) ++n;
        return platform::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(units), n));
    };
    const size_t length = messageLength > 0 && messageLength < 4096 ? static_cast<size_t>(messageLength) : 0;
    return ClassifyOdbcDiagnostic(text(state, 5), nativeError, text(message, length));
}
