#include "suite/querant/sp_card_lists.h"

#include <algorithm>
#include <new>
#include <map>
#include <set>

#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/sql_dialect.h"
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/core/casefold.h"
#include "platform/core/utf16.h"
#include "suite/querant/bound_statement.h"
#include "suite/querant/sp_mgr.h"
#include "suite/querant/stmt_use_db.h"

namespace {

// Rows per INSERT: three parameters each, well below every driver's limit on markers.
constexpr size_t kRowsPerInsert = 200;
// Ids per IN list.
constexpr size_t kIdsPerDelete = 500;

HRESULT UseDatabase(CDbDirectAccessImpl& connection, const wchar_t* database) {
    return connection.Execute(SqlToolsNS::UseDbText(database).c_str());
}

// The lock that keeps rows read in a transaction from changing until its end.
std::wstring LockedRead(const CDbDirectAccessImpl& connection, const std::wstring& columns,
                        const std::wstring& condition) {
    // Either form holds its locks only while a transaction is open, so callers open a
    // BoundTransaction first; under autocommit the locks would end with the read itself.
    // `condition` is empty or brings its own leading blank and WHERE.
    if (connection.dialect().kind() == SqlDialectKind::eMariaDb)
        return L"SELECT " + columns + L" FROM CardLists" + condition + L" ORDER BY Id FOR UPDATE";
    return L"SELECT " + columns + L" FROM CardLists WITH (UPDLOCK)" + condition + L" ORDER BY Id";
}

// The separator precedes each item but the first: 3 with "?" gives "?, ?, ?". A count of 0 gives
// an empty text, which would make an invalid IN list or VALUES clause; the batch loops below pass
// at least 1.
std::wstring Markers(size_t count, const wchar_t* each) {
    std::wstring text;
    for (size_t i = 0; i < count; ++i) {
        if (i) text += L", ";
        text += each;
    }
    return text;
}

// The ids of the SQL-fed lists of the current database, locked until the transaction ends.
HRESULT SqlFedIds(CDbDirectAccessImpl& connection, std::set<int32_t>& ids) {
    BoundStatement read(connection);
    read.mvBindInt(2);
    HRESULT hr = read.mhExecute(LockedRead(connection, L"Id", L" WHERE Type = ?").c_str());
    bool hasRow = false;
    // The loop ends on a failed execute or fetch, on a failed column read, or when hasRow is
    // false. A failure leaves `ids` partly filled, so callers must check the result before using
    // the set.
    while (SUCCEEDED(hr) && SUCCEEDED(hr = read.mhFetch(&hasRow)) && hasRow) {
        int32_t id = 0;
        if (FAILED(hr = read.mhGetInt(1, &id))) break;
        ids.insert(id);
    }
    return hr;
}

CDbDirectAccessImpl* Connection(SpMgr& manager) { return manager.mpoConnectionImpl(); }

// Whether `sql` holds `word` in any letter case, as a word of its own when `whole`.
bool Holds(std::wstring_view sql, std::wstring_view word, bool whole) {
    for (size_t i = 0; i + word.size() <= sql.size(); ++i) {
        if (!platform::EqualsNoCase(sql.substr(i, word.size()), word)) continue;
        if (!whole || ((i == 0 || !SqlDialect::IsNameChar(sql[i - 1])) &&
                       (i + word.size() == sql.size() || !SqlDialect::IsNameChar(sql[i + word.size()]))))
            return true;
    }
    return false;
}

// Whether a statement text could make the client read a file of this host. The client
// library grants a server's request for a local file only in answer to a statement that
// begins with LOAD, and LOAD DATA and LOAD XML name INFILE: a text that holds the word LOAD or
// the letters INFILE anywhere (in a comment or literal too) is never sent.
bool MayReadALocalFile(std::wstring_view sql) { return Holds(sql, L"INFILE", false) || Holds(sql, L"LOAD", true); }

}  // namespace

HRESULT SpCardLists::mhGetLists(std::vector<std::unique_ptr<CardList>>& records, const wchar_t* database, bool all) {
    if (!database) return E_POINTER;
    CDbDirectAccessImpl* connection = Connection(manager_);
    if (!connection) return E_DB_ACCESS;
    try {
        if (HRESULT hr = UseDatabase(*connection, database); FAILED(hr)) return hr;
        // Opened before the read, because the locks must last until the marks are cleared.
        // Otherwise a change saved between the read and the UPDATE would lose its mark without
        // being reported.
        BoundTransaction transaction(*connection);
        if (FAILED(transaction.mhBegun())) return transaction.mhBegun();
        std::vector<std::unique_ptr<CardList>> found;
        std::vector<int32_t> marked;
        {
            BoundStatement read(*connection);
            // The condition contains its marker only when `all` is false, so the value is bound
            // under the same test.
            if (!all) read.mvBindInt(0);
            HRESULT hr = read.mhExecute(
                LockedRead(*connection,
                           L"Id, Name, Type, Query, SourceServer, SourceDatabase, SourceUser, SourcePassword, "
                           L"RefreshType, RefreshTime, RegistryKey, Changed",
                           all ? L"" : L" WHERE Changed <> ?")
                    .c_str());
            bool hasRow = false;
            while (SUCCEEDED(hr) && SUCCEEDED(hr = read.mhFetch(&hasRow)) && hasRow) {
                auto record = std::make_unique<CardList>();
                std::wstring name, query, server, db, user, trigger;
                int32_t changed = 0;
                // Column numbers follow the SELECT list above, so a column added in its middle
                // shifts those after it. The password goes straight into the wiping buffer, not
                // through a plain local like the other texts.
                if (FAILED(hr = read.mhGetInt(1, &record->id)) || FAILED(hr = read.mhGetText(2, &name)) ||
                    FAILED(hr = read.mhGetInt(3, &record->type)) || FAILED(hr = read.mhGetText(4, &query)) ||
                    FAILED(hr = read.mhGetText(5, &server)) || FAILED(hr = read.mhGetText(6, &db)) ||
                    FAILED(hr = read.mhGetText(7, &user)) || FAILED(hr = read.mhGetSecretText(8, &record->password)) ||
                    FAILED(hr = read.mhGetInt(9, &record->triggerFlag)) ||
                    FAILED(hr = read.mhGetInt(10, &record->interval)) || FAILED(hr = read.mhGetText(11, &trigger)) ||
                    FAILED(hr = read.mhGetInt(12, &changed)))
                    break;
                // The refresh type says how the list is refreshed: 1 by its trigger.
                record->triggerFlag = record->triggerFlag == 1 ? 1 : 0;
                record->name = SpStr(std::move(name));
                record->query = SpStr(std::move(query));
                record->server = SpStr(std::move(server));
                record->database = SpStr(std::move(db));
                record->user = SpStr(std::move(user));
                record->trigger = SpStr(std::move(trigger));
                // Marks are collected from rows of any type although only type 2 is returned, so a
                // changed list of another type has its mark cleared as well. The id must be taken
                // before the next line moves the record away.
                if (changed != 0) marked.push_back(record->id);
                if (record->type == 2) found.push_back(std::move(record));
            }
            if (FAILED(hr)) return hr;
        }
        // Only rows whose mark was set get an UPDATE: a full read of 100 lists with 3 changed runs
        // 3 of them.
        for (int32_t id : marked) {
            if (HRESULT hr = UseDatabase(*connection, database); FAILED(hr)) return hr;
            BoundStatement clear(*connection);
            clear.mvBindInt(id);
            if (HRESULT hr = clear.mhExecute(L"UPDATE CardLists SET Changed = 0 WHERE Id = ?"); FAILED(hr)) return hr;
        }
        if (HRESULT hr = transaction.mhCommit(); FAILED(hr)) return hr;
        records.reserve(records.size() + found.size());
        for (auto& record : found) records.push_back(std::move(record));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Subtracts the current SQL-fed ids from `ids`, keeping order and duplicates: 3, 5, 5 against
// existing 3, 4 appends 5, 5.
HRESULT SpCardLists::mhGetDeletedLists(const wchar_t* database, const std::vector<int32_t>& ids,
                                       std::vector<int32_t>& deleted) {
    if (!database) return E_POINTER;
    CDbDirectAccessImpl* connection = Connection(manager_);
    if (!connection) return E_DB_ACCESS;
    try {
        if (HRESULT hr = UseDatabase(*connection, database); FAILED(hr)) return hr;
        std::set<int32_t> existing;
        {
            // A read of its own, committed at once: no row stays locked.
            BoundTransaction transaction(*connection);
            if (FAILED(transaction.mhBegun())) return transaction.mhBegun();
            if (HRESULT hr = SqlFedIds(*connection, existing); FAILED(hr)) return hr;
            if (HRESULT hr = transaction.mhCommit(); FAILED(hr)) return hr;
        }
        std::vector<int32_t> gone;
        for (int32_t id : ids)
            if (!existing.count(id)) gone.push_back(id);
        deleted.insert(deleted.end(), gone.begin(), gone.end());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SpCardLists::mhGetSrcValues(const wchar_t* database, const wchar_t* query, int32_t listId, Rows& rows) {
    if (!database || !query) return E_POINTER;
    CDbDirectAccessImpl* connection = Connection(manager_);
    if (!connection) return E_DB_ACCESS;
    try {
        if (*database)
            if (HRESULT hr = connection->Execute(SqlToolsNS::UseDbText(database).c_str()); FAILED(hr)) return hr;
        // The query is the vault row's text: one that could make the client upload a file of
        // this host is never sent, and the others run as one prepared statement.
        if (MayReadALocalFile(query)) return E_DB_ACCESS;
        CComPtr<IDbDirectAccessResult> result;
        if (HRESULT hr = connection->mhQueryPrepared(query, &result); FAILED(hr)) return hr;
        CComPtr<IDbDirectAccessNoScrollResult> forward;
        if (HRESULT hr = result.QueryInterface(&forward); FAILED(hr)) return hr;
        Rows found;
        VARIANT_BOOL hasRow = VARIANT_FALSE;
        HRESULT hr = forward->Fetch(&hasRow);
        while (SUCCEEDED(hr) && hasRow) {
            if (found.size() == kMaxSourceRows) {
                hr = E_OUTOFMEMORY;
                break;
            }
            BSTR value = nullptr;
            if (FAILED(hr = forward->GetString(1, &value))) break;
            std::wstring text(value ? value : L"", SysStringLen(value));
            SysFreeString(value);
            // The value column counts characters, whatever their encoded length.
            if (text.size() > kMaxValueChars) {
                hr = E_DB_ACCESS;
                break;
            }
            found.emplace_back(listId, std::move(text));
            hr = forward->Fetch(&hasRow);
        }
        // The driver ends the rows of a failed fetch with S_FALSE: that is a failure here.
        if (FAILED(hr) || hr == S_FALSE) return FAILED(hr) ? hr : E_DB_ACCESS;
        rows.insert(rows.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Locks and reads the SQL-fed ids, deletes the old values of the lists concerned, then inserts the
// new ones. A list is cleared only when `rows` has at least one row for it; a list without rows
// keeps its stored values.
HRESULT SpCardLists::mhBulkInsert(const wchar_t* database, const Rows& rows) {
    if (!database) return E_POINTER;
    CDbDirectAccessImpl* connection = Connection(manager_);
    if (!connection) return E_DB_ACCESS;
    try {
        if (HRESULT hr = UseDatabase(*connection, database); FAILED(hr)) return hr;
        BoundTransaction transaction(*connection);
        if (FAILED(transaction.mhBegun())) return transaction.mhBegun();
        std::set<int32_t> fed;
        if (HRESULT hr = SqlFedIds(*connection, fed); FAILED(hr)) return hr;

        std::vector<int32_t> lists;
        // Points into `rows` instead of copying the texts, so `rows` must stay unchanged until the
        // last insert is bound.
        std::vector<std::pair<int32_t, const std::wstring*>> kept;
        std::set<int32_t> seen;
        for (const auto& [id, value] : rows) {
            if (!fed.count(id)) continue;
            if (seen.insert(id).second) lists.push_back(id);
            kept.emplace_back(id, &value);
        }
        // Batches bound the number of markers: 1100 lists are cleared by statements of 500, 500
        // and 100 ids.
        for (size_t first = 0; first < lists.size(); first += kIdsPerDelete) {
            const size_t count = std::min(kIdsPerDelete, lists.size() - first);
            if (HRESULT hr = UseDatabase(*connection, database); FAILED(hr)) return hr;
            BoundStatement clear(*connection);
            for (size_t i = 0; i < count; ++i) clear.mvBindInt(lists[first + i]);
            const std::wstring sql = L"DELETE FROM CardListValues WHERE ListId IN (" + Markers(count, L"?") + L")";
            if (HRESULT hr = clear.mhExecute(sql.c_str()); FAILED(hr)) return hr;
        }
        // Lives outside the batch loop so that numbering continues from one INSERT to the next:
        // 250 rows of a single list get SortOrder 1 to 200 in the first and 201 to 250 in the
        // second. A new list starts at 0, and the pre-increment makes its first row 1.
        std::map<int32_t, int32_t> position;
        for (size_t first = 0; first < kept.size(); first += kRowsPerInsert) {
            const size_t count = std::min(kRowsPerInsert, kept.size() - first);
            if (HRESULT hr = UseDatabase(*connection, database); FAILED(hr)) return hr;
            BoundStatement insert(*connection);
            for (size_t i = 0; i < count; ++i) {
                const auto& [id, value] = kept[first + i];
                insert.mvBindInt(id);
                insert.mvBindInt(++position[id]);
                insert.mvBindText(*value);
            }
            const std::wstring sql = L"INSERT INTO CardListValues (ListId, SortOrder, Value) VALUES " +
                                     Markers(count, L"(?, ?, ?)");
            if (HRESULT hr = insert.mhExecute(sql.c_str()); FAILED(hr)) return hr;
        }
        return transaction.mhCommit();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
