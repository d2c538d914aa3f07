/*
 * Keeps connected managers by login and counts references so that the cache's share is separate
 * from a caller's. A lookup that misses connects through CreateSpMgr and stores the result only on
 * success; the failure count in the caller's connection data decides whether an error is logged.
 */
#include "dbserver/workers/sp_mgr_cache.h"

#include "dbserver/workers/worker_host.h"
#include "foundation/errors/error_texts.h"
#include "platform/core/wformat.h"

SpMgrCache::~SpMgrCache() {
    for (auto& [key, manager] : managers_) manager->Release();
}

SpMgr* SpMgrCache::mpoFind(const DbConnectionInfo& info) const {
    auto found = managers_.find(info);
    return found == managers_.end() ? nullptr : found->second;
}

void SpMgrCache::mvAdd(const DbConnectionInfo& info, SpMgr* manager) {
    // Taken before the old entry is released, so adding the manager already held under this key
    // can't drop its last reference.
    manager->AddRef();
    auto [entry, added] = managers_.try_emplace(info, manager);
    if (!added) {
        entry->second->Release();
        entry->second = manager;
    }
}

void SpMgrCache::mvForget(const DbConnectionInfo& info) {
    auto found = managers_.find(info);
    if (found == managers_.end()) return;
    SpMgr* manager = found->second;
    managers_.erase(found);
    manager->Release();
}

SpMgr* SpMgrCache::mpoGet(DbConnectionInfo& info, bool withDatabase) {
    if (SpMgr* cached = mpoFind(info)) return cached;
    SpMgr* created = CreateSpMgr(info, withDatabase);
    if (!created) return nullptr;
    mvAdd(info, created);
    // Gives back the creation reference; the cache's own keeps the manager alive, so the caller
    // gets a borrowed pointer and must not release it.
    created->Release();
    return created;
}

SpMgr* CreateSpMgr(DbConnectionInfo& info, bool withDatabase) {
    SpMgr* manager = SpMgr::Create();
    // Stands as the reported error when no manager object could be made at all.
    HRESULT hr = E_OUTOFMEMORY;
    if (manager) {
        const SpConnectInfo connect{info.server, withDatabase ? info.database : std::wstring(), info.user,
                                    info.password, L"", L"", -1};
        hr = manager->mhCreate(kSpDbSqlServer, connect);
        if (SUCCEEDED(hr)) {
            info.failedConnects = 0;
            return manager;
        }
        manager->Release();
    }
    // Three failures in a row log once and leave the count at 3; a success resets it, so the next
    // failure is logged again.
    if (info.failedConnects == 0)
        WorkerHost().mvLogError(
            platform::WFormat(L"Failed to connect to '%s'.\nError:%s\n", info.server, GetErrorText(hr)));
    ++info.failedConnects;
    return nullptr;
}
