#pragma once
// A worker's stored-procedure managers, one per login to a server (DbConnectionKeyLess),
// each connected once and kept while the worker lives. The cache holds one reference on
// each of its managers and gives them back when it goes. Used by one thread at a time.
//
// A manager whose link to its server was lost (a call through it gave E_DB_LINK_FAILURE)
// is forgotten with mvForget, so that the next lookup connects again.
#include <map>

#include "dbserver/workers/db_connection_info.h"
#include "suite/querant/sp_mgr.h"

class SpMgrCache {
public:
    SpMgrCache() = default;
    ~SpMgrCache();
    SpMgrCache(const SpMgrCache&) = delete;
    SpMgrCache& operator=(const SpMgrCache&) = delete;

    // The cached manager of `info`'s key, or null.
    SpMgr* mpoFind(const DbConnectionInfo& info) const;
    // Caches `manager` under a copy of `info` with a reference of its own, in place of a
    // manager held under that key before (which is released).
    void mvAdd(const DbConnectionInfo& info, SpMgr* manager);
    // Releases and removes the manager of `info`'s key, if any. Procedure objects taken
    // from it must not be used afterwards.
    void mvForget(const DbConnectionInfo& info);
    size_t size() const { return managers_.size(); }

    // The manager of `info`'s key, connecting a new one (CreateSpMgr) when none is cached;
    // null when the connection fails, and then nothing is cached, so the next call tries
    // again. `withDatabase` passes info.database to the connection, else an empty one.
    SpMgr* mpoGet(DbConnectionInfo& info, bool withDatabase);

private:
    std::map<DbConnectionInfo, SpMgr*, DbConnectionKeyLess> managers_;
};

// Makes and connects a new manager for `info` (database type 1, the connect info
// {server, database or "", user, password, "", "", -1}). On success info.failedConnects
// becomes 0 and the caller owns the manager's one reference. On failure the error event
// "Failed to connect to '<server>'.\nError:<text>\n" is written when info.failedConnects
// was 0, which then rises by one, and the result is null: a server that stays unreachable
// is reported once per streak.
SpMgr* CreateSpMgr(DbConnectionInfo& info, bool withDatabase);
