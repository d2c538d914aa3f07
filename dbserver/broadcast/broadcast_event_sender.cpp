/*
 * Reads one database's events and target servers, drops the servers whose link is not logged on,
 * and leaves delivery to the base class.
 */
#include "dbserver/broadcast/broadcast_event_sender.h"

#include <utility>

BroadcastEventSender::BroadcastEventSender(SqlServerConnection* connection, const CString* server,
                                           const CString* user, const CString* password,
                                           std::shared_ptr<ArchiveServerConnections> connections, LONG logNotifInfo)
    : DbCaller(connection, server, user, password), m_connections(std::move(connections)) {
    // The parameter hides the member of the same name, hence this->.
    this->logNotifInfo = logNotifInfo;
}

BroadcastEventSender::~BroadcastEventSender() = default;

bool BroadcastEventSender::mbRun(const wchar_t* database) {
    std::vector<BroadcastEventRow> events;
    std::vector<BroadcastServerRow> servers;
    if (!connection->mbGetBroadcastEvents(database, events, servers)) return false;
    if (!events.empty()) {
        // With no connection set every row goes, and mvSendEvents is still called, with an empty
        // server list.
        std::erase_if(servers, [this](const BroadcastServerRow& row) {
            return !m_connections || !m_connections->mbIsServerConnected(row.name);
        });
        mvSendEvents(servers, events);
    }
    return true;
}
