#pragma once
// How the ERP procedures run their statements on the manager's connection: each one after the
// selection of its database, with its values bound as parameters. (Implemented on the
// stored-procedure library's parameter binding.)
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbserver/odbc/db_direct_access.h"
#include "platform/com/com_ptr.h"
#include "platform/core/wintypes.h"

class SpMgr;

namespace erpsql {

// One value bound to a '?' of a statement.
struct Bound {
    bool isText = false;
    int64_t number = 0;
    std::wstring text;
    static Bound Int(int64_t value) { return Bound{false, value, {}}; }
    static Bound Text(std::wstring value) { return Bound{true, 0, std::move(value)}; }
};

// Runs `sql` in `database` and hands back its rows with one reference for the caller.
HRESULT Query(SpMgr& manager, const std::wstring& database, const wchar_t* sql, const std::vector<Bound>& values,
              IDbDirectAccessNoScrollResult** rows);

// Runs one statement of a transaction.
using Writer = std::function<HRESULT(const wchar_t* sql, const std::vector<Bound>& values)>;

// Runs `work` in one transaction in `database`: committed when it succeeds, rolled back when
// it (or the commit) fails.
HRESULT Transaction(SpMgr& manager, const std::wstring& database, const std::function<HRESULT(Writer&)>& work);

}  // namespace erpsql
