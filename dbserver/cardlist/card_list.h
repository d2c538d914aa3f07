#pragma once
// One SQL-fed card list as the updater keeps it, and the failure counters of one
// (database, list) key.
#include <cstdint>
#include <memory>
#include <string>

#include "dbserver/cardlist/reg_key_check.h"
#include "dbserver/workers/db_connection_info.h"

namespace NS_CLIST {

struct CardList {
    std::wstring name;
    // The source's server, database and login; failedConnects counts its failed
    // connections since the list was (re)loaded or last connected.
    DbConnectionInfo source;
    std::wstring query;
    int32_t hasTrigger = 0;
    std::wstring triggerText;
    // Refresh passes from one refresh to the next; 0 or less never refreshes by count.
    int32_t interval = 0;
    int32_t countdown = 0;
    bool due = false;
    // Empty when the list is refreshed by its interval.
    std::shared_ptr<RegKeyCheck> trigger;
};

// Failures in a row of one kind for one key; a message is written only for the first.
struct DbError {
    enum Kind { eReadLists = 0, eRunQuery = 1, eWriteValues = 2, eReadDeleted = 3 };
    uint32_t counters[4] = {0, 0, 0, 0};
};

}  // namespace NS_CLIST
