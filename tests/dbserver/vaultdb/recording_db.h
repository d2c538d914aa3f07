#pragma once
// A database server in memory for the vault operations' tests: it records every statement
// text exactly as the caller hands it to the database layer (before any dialect) and answers
// with result sets the test scripts per statement text.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "foundation/odbc/db_direct_access.h"
#include "foundation/odbc/db_errors.h"
#include "dbserver/vaultdb/db_connector.h"

namespace vaultdbtest {

struct Null {};
using Cell = std::variant<Null, std::wstring, LONG, GUID>;
using Row = std::vector<Cell>;
using ResultSet = std::vector<Row>;

// What a statement answers: its code and, for a query, its result sets.
struct Answer {
    HRESULT hr = S_OK;
    std::vector<ResultSet> sets = {ResultSet{}};
    // The fetch of this row of the first set fails as a failing driver's does (S_FALSE, no
    // row); -1: none fails.
    int failFetchAt = -1;
};

class RecordingDb final : public IDbDirectAccess {
public:
    // "Execute: <text>" and "Query: <text>", in order.
    std::vector<std::wstring> statements;
    // Answers by exact statement text; other statements succeed with one empty set.
    std::map<std::wstring, Answer> answers;
    bool hasHandle = true;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG Release() override;
    HRESULT Execute(const wchar_t* sql) override;
    HRESULT Query(const wchar_t* sql, IDbDirectAccessResult** result) override;
    // Recorded as "Begin", "Commit" and "Rollback".
    HRESULT BeginTransaction() override;
    HRESULT CommitTransaction() override;
    HRESULT RollbackTransaction() override;

private:
    LONG refs_ = 0;
};

// Opens connections to one RecordingDb (made for the first open), or fails them.
class RecordingConnector final : public IDbConnector {
public:
    ~RecordingConnector() override;

    // "open <server> <user>", "disconnect", in order (the password is never recorded).
    std::vector<std::wstring> calls;
    HRESULT openResult = S_OK;
    // The server of the last successful open; null before.
    RecordingDb* db = nullptr;

    HRESULT mhOpen(const CString& server, const CString& user, const CString& password,
                   CComPtr<IDbDirectAccess>& connection) override;
    bool mbHasConnectionHandle(IDbDirectAccess* connection) override;
    HRESULT mhDisconnect(IDbDirectAccess* connection) override;
};

}  // namespace vaultdbtest
