#pragma once
// BroadcastEventSender: the broadcast-event job of one cycle. For each vault database it gets
// the archive servers and events of GetBroadcastEvents, keeps, in order, the servers whose
// archive-server link is logged on (exact, case-sensitive name), and hands the events to them
// (DbCaller::mvSendEvents). Made on the main mail thread for one cycle and used by it only;
// it keeps the connection set alive while it lives.
#include <memory>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/mailjobs/db_caller.h"

class BroadcastEventSender : public DbCaller {
public:
    // The base reads FailedArcServers; `connections` may be null (then no server is logged on).
    BroadcastEventSender(SqlServerConnection* connection, const CString* server, const CString* user,
                         const CString* password, std::shared_ptr<ArchiveServerConnections> connections,
                         LONG logNotifInfo);
    virtual ~BroadcastEventSender();

    // False only when the procedure failed (it reported the failure; the runner pauses the
    // database); a failed delivery is reported and still returns true.
    bool mbRun(const wchar_t* database);

private:
    std::shared_ptr<ArchiveServerConnections> m_connections;
};
