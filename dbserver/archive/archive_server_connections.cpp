#include "dbserver/archive/archive_server_connections.h"

#include <algorithm>
#include <limits>
#include <new>

#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/service/service_module.h"
#include "dbserver/vaultdb/sql_server_connection.h"
#include "foundation/util/com_errors.h"
#include "platform/com/com_error.h"
#include "platform/sync/system_time.h"

ArchiveServerConnections::ArchiveServerConnections(const CString& sqlServer) : sqlServer_(sqlServer) {}

ArchiveServerConnections::~ArchiveServerConnections() { mvStopAll(connections_); }

void ArchiveServerConnections::mvStopAll(std::vector<std::shared_ptr<ASConnection>>& leaving) {
    // Every thread is told to stop before the first is waited for, and all of them together
    // get one bound: a thread that does not end in it is left to end by itself.
    for (const auto& connection : leaving) connection->mvStop(false);
    const DWORD start = GetTickCount();
    for (const auto& connection : leaving) {
        const DWORD spent = GetTickCount() - start;
        connection->mbWaitForEnd(spent >= ASConnection::kStopWaitMs ? 0 : ASConnection::kStopWaitMs - spent);
    }
    leaving.clear();
}

// Running connections and the vault index stay as they are; connections change at the next sync.
void ArchiveServerConnections::mvClearServers() { servers_.clear(); }

bool ArchiveServerConnections::mbCollectServers(SqlServerConnection& sql, const wchar_t* database) {
    std::vector<ArchiveServerRecord> records;
    // On failure nothing of this database is added, while servers from databases read earlier
    // remain in the roster.
    if (!sql.mbGetArchiveServers(database, records)) return false;
    for (const ArchiveServerRecord& record : records) mvAddServer(record);
    return true;
}

void ArchiveServerConnections::mvAddServer(const ArchiveServerRecord& record) {
    auto found = servers_.find(record.name);
    if (found == servers_.end()) {
        ArchiveServerEntry entry;
        entry.port = record.port;
        found = servers_.emplace(record.name, std::move(entry)).first;
    }
    ArchiveServerEntry& entry = found->second;
    auto hasAddress = [&entry](const CString& address) {
        return std::any_of(entry.addresses.begin(), entry.addresses.end(),
                           [&address](const CString& known) { return known.Compare(address) == 0; });
    };
    for (const CString& address : record.addresses) {
        if (!address.IsEmpty() && !hasAddress(address)) entry.addresses.push_back(address);
    }
    if (!hasAddress(record.name)) entry.addresses.push_back(record.name);
    if (std::find(entry.vaults.begin(), entry.vaults.end(), record.vaultGuid) != entry.vaults.end()) return;
    entry.vaults.push_back(record.vaultGuid);
    // With the port of the entry, which its link and reflector use: two databases that name
    // the server with different ports must not make it flip between them.
    mvIndexPair(record.vaultGuid, record.name, entry.port);
}

void ArchiveServerConnections::mvIndexVaultServer(const ArchiveServerRecord& record) {
    mvIndexPair(record.vaultGuid, record.name, record.port);
}

void ArchiveServerConnections::mvIndexPair(const GUID& vault, const CString& name, LONG port) {
    utility::CSingleLock lock(&indexLock_);
    // One pair per server name, with its newest port, in every vault the server was ever
    // indexed for: a server that moved is reached where it is now, also for a vault that no
    // longer names it.
    for (auto& [indexed, servers] : vaultIndex_) {
        auto found = servers.lower_bound(VaultServer(name, std::numeric_limits<LONG>::min()));
        if (found == servers.end() || found->first.CompareNoCase(name) != 0) continue;
        const CString spelling = found->first;
        servers.erase(found);
        servers.insert(VaultServer(spelling, port));
    }
    VaultServerSet& servers = vaultIndex_[vault];
    auto found = servers.lower_bound(VaultServer(name, std::numeric_limits<LONG>::min()));
    if (found == servers.end() || found->first.CompareNoCase(name) != 0) servers.insert(VaultServer(name, port));
}

// Copies the set out under the lock, so the caller can walk it without holding anything. An
// unknown vault gives an empty set.
void ArchiveServerConnections::mvGetVaultServers(const GUID& vault, VaultServerSet& servers) const {
    servers.clear();
    utility::CSingleLock lock(&indexLock_);
    auto found = vaultIndex_.find(vault);
    if (found != vaultIndex_.end()) servers = found->second;
}

void ArchiveServerConnections::mvSyncConnections() {
    for (auto it = servers_.begin(); it != servers_.end();) {
        if (it->second.vaults.empty()) it = servers_.erase(it);
        else ++it;
    }
    // The links that stay count against the cap before any new one is started.
    running_ = static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(), [this](const auto& c) {
        return servers_.count(c->moGetServerName()) != 0;
    }));
    skipped_.clear();
    for (const auto& entry : servers_) mvAddOrUpdateConnection(entry, entry.second.port);
    if (!skipped_.empty() && !capReported_) {
        g_Module.LogError(L"At most %d archive servers are served at once; %d more were not connected, the first of them %s.",
                          static_cast<int>(kMaxConnections), static_cast<int>(skipped_.size()), skipped_.front());
    }
    capReported_ = !skipped_.empty();

    std::vector<std::shared_ptr<ASConnection>> gone;
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (servers_.count((*it)->moGetServerName()) == 0) {
            gone.push_back(std::move(*it));
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    mvStopAll(gone);
}

void ArchiveServerConnections::mvAddOrUpdateConnection(const ServerMap::value_type& entry, LONG port) {
    const CString& name = entry.first;
    auto running = std::find_if(connections_.begin(), connections_.end(), [&name](const auto& connection) {
        return connection->moGetServerName().CompareNoCase(name) == 0;
    });
    if (running == connections_.end()) {
        // Past the cap a server gets no thread (and no reflector) until a place is free.
        if (running_ >= kMaxConnections) {
            skipped_.push_back(name);
            return;
        }
        ++running_;
        auto connection = std::make_shared<ASConnection>(sqlServer_, name, entry.second.addresses, port);
        connection->mvStart(entry.second.vaults);
        connections_.push_back(std::move(connection));
    } else {
        (*running)->mvSetVaults(entry.second.vaults);
    }
    try {
        ASCommandReflectors::moGetReflector(name, port);
    } catch (const _com_error&) {
        // The reflector is made again at the next sync; the link does not depend on it.
    }
}

// Spelling must match exactly, case included, unlike the search in mvAddOrUpdateConnection. An
// unknown server counts as not connected.
bool ArchiveServerConnections::mbIsServerConnected(const CString& server) const {
    for (const auto& connection : connections_) {
        if (connection->moGetServerName().Compare(server) == 0) return connection->mbIsConnected();
    }
    return false;
}

namespace {

using HolderMap = std::map<CString, std::shared_ptr<ArchiveServerConnections>, ArchiveServerNameLess>;

utility::CCriticalSection& HolderLock() {
    static utility::CCriticalSection lock;
    return lock;
}

// Touch the map with HolderLock held, as the holder's methods do.
HolderMap& Holder() {
    static HolderMap map;
    return map;
}

// The caller holds HolderLock, which makes search and insertion one step: two callers naming the
// same SQL server get the same object.
std::shared_ptr<ArchiveServerConnections> FindOrMake(const CString& sqlServer) {
    HolderMap& map = Holder();
    auto found = map.find(sqlServer);
    if (found != map.end()) return found->second;
    try {
        auto made = std::make_shared<ArchiveServerConnections>(sqlServer);
        map.emplace(sqlServer, made);
        return made;
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in ArchiveServerConnectionsHolder::moGetConnection!");
    }
}

}  // namespace

std::shared_ptr<ArchiveServerConnections> ArchiveServerConnectionsHolder::moGetConnection(const CString& sqlServer) {
    utility::CSingleLock lock(&HolderLock());
    return FindOrMake(sqlServer);
}

void ArchiveServerConnectionsHolder::mvCopyVaultServers(const CString& sqlServer, const GUID& vault,
                                                        VaultServerSet& servers) {
    utility::CSingleLock lock(&HolderLock());
    // Makes the object if there is none, which then gives an empty set. indexLock_ is taken inside
    // HolderLock; code needing both must keep that order.
    FindOrMake(sqlServer)->mvGetVaultServers(vault, servers);
}

// Unlike mvCopyVaultServers, makes nothing: false means no object for this SQL server, with
// `servers` untouched, while true can come with an empty set.
bool ArchiveServerConnectionsHolder::mbFindVaultServers(const CString& sqlServer, const GUID& vault,
                                                        VaultServerSet& servers) {
    utility::CSingleLock lock(&HolderLock());
    auto found = Holder().find(sqlServer);
    if (found == Holder().end()) return false;
    found->second->mvGetVaultServers(vault, servers);
    return true;
}

void ArchiveServerConnectionsHolder::mvClear() {
    // Declared outside the locked block, so the objects are released after the lock is free. Their
    // destructors stop connections, and a thread needing the holder meanwhile would otherwise be
    // blocked. Objects still shared by a caller live on.
    HolderMap leaving;
    {
        utility::CSingleLock lock(&HolderLock());
        leaving.swap(Holder());
    }
}
