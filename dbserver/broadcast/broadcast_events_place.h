#pragma once
// The broadcast events' place in the main mail thread's cycle: in every cycle whose event
// timer ran, one BroadcastEventSender runs over every runnable vault database (a database
// whose procedure fails is paused by the roster). The connection set is the one the
// archive-server place attached, asked for afresh each cycle. The cycle's deliveries together
// are bounded (BroadcastCycle); the receivers' stall streaks live as long as the place.
//
// The job sends no mail, so it is given no SQL login. Used by the main mail thread only.
#include <functional>
#include <memory>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/broadcast/broadcast_cycle.h"
#include "dbserver/mainthread/mail_thread_parts.h"
#include "dbserver/roster/tesmira_databases.h"
#include "dbserver/vaultdb/sql_server_connection.h"

using ConnectionSetSource = std::function<std::shared_ptr<ArchiveServerConnections>()>;

// Each cycle's deliveries are bounded by a BroadcastCycle with `timings`; `stopRequested`
// (null: the service stop event) lets no delivery start once it is true.
std::unique_ptr<IBroadcastEvents> MakeBroadcastEvents(std::shared_ptr<SqlServerConnection> sql,
                                                      std::shared_ptr<TesmiraDatabases> roster,
                                                      ConnectionSetSource connections,
                                                      BroadcastTimings timings = BroadcastTimings(),
                                                      std::function<bool()> stopRequested = nullptr);
