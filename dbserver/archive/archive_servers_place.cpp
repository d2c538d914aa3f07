/*
 * Keeps the archive-server links in step with the vault databases: a check empties the server map,
 * refills it database by database, then syncs the links.
 */
#include "dbserver/archive/archive_servers_place.h"

#include <utility>

#include "dbserver/service/service_module.h"
#include "platform/com/com_error.h"

ArchiveServersPlace::ArchiveServersPlace(std::shared_ptr<SqlServerConnection> sql,
                                         std::shared_ptr<TesmiraDatabases> roster)
    : sql_(std::move(sql)), roster_(std::move(roster)) {}

void ArchiveServersPlace::mvAttach(const CString& server) {
    try {
        set_ = ArchiveServerConnectionsHolder::moGetConnection(server);
    } catch (const _com_error& error) {
        // Without a set the checks do nothing; the mail jobs go on.
        g_Module.LogError(L"%s", static_cast<const wchar_t*>(error.Description()));
    }
}

void ArchiveServersPlace::mvCheckServers() {
    if (!set_) return;
    set_->mvClearServers();
    // A false result makes the runner pause that database. Its vaults are then missing from the
    // map, so a server named by no other database loses its link in the sync below.
    roster_->mvForEachDb([this](const wchar_t* database) { return set_->mbCollectServers(*sql_, database); });
    set_->mvSyncConnections();
}

// Drops the holder's references only; set_ keeps its own set alive.
void ArchiveServersPlace::mvEmptyHolder() { ArchiveServerConnectionsHolder::mvClear(); }

bool ArchiveServersPlace::mbIsServerConnected(const CString& server) const {
    return set_ && set_->mbIsServerConnected(server);
}
