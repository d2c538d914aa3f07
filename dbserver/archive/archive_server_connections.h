#pragma once
// The archive servers of one SQL Server and the links to them.
//
// ArchiveServerConnections is rebuilt at every archive-server check on the main mail thread:
// mvClearServers, then mbCollectServers for every runnable vault database (the merge below),
// then mvSyncConnections, which starts a link for every new server, hands running links their
// new vault list and stops the links of servers that serve no vault any more.
//   Merge: server names compare without case; the first record of a name in a collection
//   gives the entry its port; addresses are appended (empty ones left out) unless an equal
//   text (with case) is there, and the record's name is appended last when no address equals
//   it; a vault GUID is appended and indexed (record name, entry port) the first time it is
//   met for the entry.
//   The vault index holds one pair per server name (without case) and vault, and every pair
//   of a name has the port it was indexed with last, in every vault: a server that moved is
//   reached at its new port for all its vaults. The index is never emptied: a server once
//   indexed for a vault stays for the life of the set.
//   A running link keeps the addresses and port it was started with.
//
// At most kMaxConnections links run at once: past it, a new server (in map order) gets no
// thread and no reflector, with one error event per streak of syncs that leave servers out.
// With the main mail thread's own handle and its two workers', that many threads would still
// fit the thread's wait array of 63 handles.
//
// Stopping links (a sync that drops servers, destruction) tells every leaving thread to stop,
// which aborts its link at once, and then waits at most ASConnection::kStopWaitMs for all of
// them together; a thread still running then is left to end by itself.
//
// Threads: the server map and the link list belong to the main mail thread (clear, collect,
// sync, mbIsServerConnected, destruction). The vault index is guarded by a lock of its own,
// so mvGetVaultServers may be called from any thread; the lock is never held across a network
// call or a join. Destruction tells every link to stop before it waits for the first.
//
// ArchiveServerConnectionsHolder is the process-wide map of sets by SQL-server name (without
// case), guarded by its own lock. A caller on a connection thread copies what it needs from a
// set and keeps no reference to it, so the last reference to a set is never dropped there
// (mvCopyVaultServers does both under the holder's lock).
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "dbserver/archive/as_connection.h"
#include "dbserver/reflection/command_reflector.h"
#include "dbserver/vaultdb/vault_records.h"
#include "foundation/util/critical_section.h"
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

class SqlServerConnection;

// Orders names as _wcsicmp does, so names that differ only in case are one key.
struct ArchiveServerNameLess {
    bool operator()(const CString& a, const CString& b) const { return a.CompareNoCase(b) < 0; }
};

// One archive server of the set: its addresses, the vaults it serves (in the order first met)
// and its port.
struct ArchiveServerEntry {
    std::vector<CString> addresses;
    std::vector<GUID> vaults;
    LONG port = 0;
};

// An (archive-server name, port) pair of the vault index, ordered by the name without case and
// then the port (the index holds one pair per name).
using VaultServer = std::pair<CString, LONG>;
struct VaultServerLess {
    bool operator()(const VaultServer& a, const VaultServer& b) const {
        int byName = a.first.CompareNoCase(b.first);
        return byName != 0 ? byName < 0 : a.second < b.second;
    }
};
using VaultServerSet = std::set<VaultServer, VaultServerLess>;

class ArchiveServerConnections {
public:
    using ServerMap = std::map<CString, ArchiveServerEntry, ArchiveServerNameLess>;
    // The most links (connection threads) that run at once.
    static constexpr size_t kMaxConnections = 60;
    static_assert(kMaxConnections <= kMaxCommandReflectors, "the servers that get a link can all get a reflector too");

    explicit ArchiveServerConnections(const CString& sqlServer);
    virtual ~ArchiveServerConnections();
    ArchiveServerConnections(const ArchiveServerConnections&) = delete;
    ArchiveServerConnections& operator=(const ArchiveServerConnections&) = delete;

    // Empties the server map only (the links and the vault index stay).
    void mvClearServers();
    // The job of the runner for one vault database: false, with nothing merged, when its
    // archive servers cannot be read (the runner then pauses it); else merges every record.
    bool mbCollectServers(SqlServerConnection& sql, const wchar_t* database);
    void mvAddServer(const ArchiveServerRecord& record);
    // Indexes (record name, record port) for the record's vault, as above.
    void mvIndexVaultServer(const ArchiveServerRecord& record);
    // Brings the links in line with the server map (see above).
    void mvSyncConnections();
    void mvAddOrUpdateConnection(const ServerMap::value_type& entry, LONG port);

    // Copies the index set of `vault` into `servers` (left empty when it is not indexed).
    void mvGetVaultServers(const GUID& vault, VaultServerSet& servers) const;
    // Whether the link whose server name equals `server` exactly is logged on; false when there
    // is none.
    bool mbIsServerConnected(const CString& server) const;

    const CString& moGetSqlServer() const { return sqlServer_; }
    const ServerMap& moGetServers() const { return servers_; }
    const std::vector<std::shared_ptr<ASConnection>>& moGetConnections() const { return connections_; }

private:
    void mvIndexPair(const GUID& vault, const CString& name, LONG port);
    static void mvStopAll(std::vector<std::shared_ptr<ASConnection>>& leaving);

    CString sqlServer_;
    ServerMap servers_;
    std::vector<std::shared_ptr<ASConnection>> connections_;
    // Of the sync under way: links that run or will, and the servers left out by the cap.
    size_t running_ = 0;
    std::vector<CString> skipped_;
    bool capReported_ = false;
    mutable utility::CCriticalSection indexLock_;
    std::map<GUID, VaultServerSet> vaultIndex_;
};

class ArchiveServerConnectionsHolder {
public:
    // The set of `sqlServer` (without case), made, stored and returned when there is none.
    // Raises E_OUTOFMEMORY ("Out of memory in ArchiveServerConnectionsHolder::moGetConnection!")
    // when it cannot be made. Any thread.
    static std::shared_ptr<ArchiveServerConnections> moGetConnection(const CString& sqlServer);
    // moGetConnection(sqlServer)->mvGetVaultServers(vault, servers), with the set held only
    // under the holder's lock. Any thread.
    static void mvCopyVaultServers(const CString& sqlServer, const GUID& vault, VaultServerSet& servers);
    // The same for a set that exists: false, with `servers` left empty and no set made, when
    // the holder has none for `sqlServer`. Any thread.
    static bool mbFindVaultServers(const CString& sqlServer, const GUID& vault, VaultServerSet& servers);
    // Empties the map; the sets are released after the lock is left. Main mail thread.
    static void mvClear();
};
