#pragma once
// The card-list procedures of the stored-procedure library (procedure object 51): the
// definitions of a vault database's SQL-fed card lists (CardLists rows of type 2), the values
// of a list's source query, and the writing of the collected values (CardListValues).
//
// Every call names its database and first makes it current with a statement of its own;
// every value goes to the server as a bound parameter; each write (the reset of the changed
// marks with the read that saw them, the replacement of the values) is one transaction, so a
// failure leaves the database as it was. A failure is the database layer's code, E_POINTER
// for a null argument, E_OUTOFMEMORY; the outputs are then left as they were.
//
// Belongs to its manager (SpMgr) and lives as long as it; one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/wintypes.h"
#include "platform/core/wiping_string.h"
#include "suite/querant/sp_str.h"

class SpMgr;

class SpCardLists {
public:
    // One list definition, in the order of the library's record.
    struct CardList {
        SpStr name;
        int32_t type = 0;
        int32_t id = 0;
        SpStr query;
        SpStr server;
        SpStr database;
        SpStr user;
        platform::WipingWString password;  // the list's own login
        // Non-zero when the list is refreshed by its registry trigger.
        int32_t triggerFlag = 0;
        // Refresh passes from one refresh to the next.
        int32_t interval = 0;
        SpStr trigger;
    };
    // (list id, value text) in list order.
    using Rows = std::vector<std::pair<int32_t, std::wstring>>;

    // The longest value a list can hold, in characters.
    static constexpr size_t kMaxValueChars = 255;
    // The most rows one source query may yield: the rows are held in memory until they are
    // written, and a query that yields more fails (E_OUTOFMEMORY) with nothing appended.
    static constexpr size_t kMaxSourceRows = 10000;

    explicit SpCardLists(SpMgr& manager) : manager_(manager) {}
    SpCardLists(const SpCardLists&) = delete;
    SpCardLists& operator=(const SpCardLists&) = delete;

    // Appends the SQL-fed lists of `database` in id order: all of them when `all` is true,
    // else those marked changed. Every row read gets its changed mark cleared in the same
    // transaction, and the rows read are locked until then, so a change made meanwhile is
    // kept for the next call.
    HRESULT mhGetLists(std::vector<std::unique_ptr<CardList>>& records, const wchar_t* database, bool all);
    // Appends to `deleted` the ids of `ids` that are no longer SQL-fed lists of `database`
    // (removed, or changed to another type).
    HRESULT mhGetDeletedLists(const wchar_t* database, const std::vector<int32_t>& ids, std::vector<int32_t>& deleted);
    // Runs `query` in `database` (the connection's own database when empty) as one prepared
    // statement and appends (listId, column 1) for each of its rows, NULL as an empty text.
    // Nothing is appended when the query fails or a value is longer than kMaxValueChars
    // (E_DB_ACCESS), or when it yields more than kMaxSourceRows rows (E_OUTOFMEMORY, found as
    // soon as the row after the last allowed one is fetched). A query that holds the word
    // LOAD or the letters INFILE is refused unsent (E_DB_ACCESS): the client grants a
    // server's request for a local file only in answer to a LOAD statement.
    HRESULT mhGetSrcValues(const wchar_t* database, const wchar_t* query, int32_t listId, Rows& rows);
    // Replaces the values of every list named in `rows` by its rows, in their order. Rows of
    // a list that is no longer SQL-fed are not written.
    HRESULT mhBulkInsert(const wchar_t* database, const Rows& rows);

private:
    SpMgr& manager_;
};
