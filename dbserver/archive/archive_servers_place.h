#pragma once
// The archive servers' place in the main mail thread's cycle: at attach the connection set of
// the SQL Server is taken from the holder and kept for the place's life; each archive-server
// check clears its servers, collects them from every runnable vault database through the
// roster's runner (a database whose collection fails is paused) and brings the links in line.
// Destroying the place releases the set, which stops every link and waits for each.
//
// Used by the main mail thread only, the broadcast-event job (mbIsServerConnected) included.
#include <memory>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/mainthread/mail_thread_parts.h"
#include "dbserver/roster/tesmira_databases.h"
#include "dbserver/vaultdb/sql_server_connection.h"

class ArchiveServersPlace final : public IArchiveServers {
public:
    ArchiveServersPlace(std::shared_ptr<SqlServerConnection> sql, std::shared_ptr<TesmiraDatabases> roster);

    void mvAttach(const CString& server) override;
    void mvCheckServers() override;
    void mvEmptyHolder() override;

    // Whether the link to `server` (exact name) is logged on; false before the attach.
    bool mbIsServerConnected(const CString& server) const;
    // The attached set (null before the attach).
    const std::shared_ptr<ArchiveServerConnections>& moGetSet() const { return set_; }

private:
    std::shared_ptr<SqlServerConnection> sql_;
    std::shared_ptr<TesmiraDatabases> roster_;
    std::shared_ptr<ArchiveServerConnections> set_;
};
