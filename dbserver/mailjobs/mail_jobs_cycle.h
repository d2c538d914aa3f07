#pragma once
// The mail jobs' place in the main mail thread's cycle: in every cycle whose notification
// timer ran, the notification, deadline and status-deadline jobs are made afresh (each reads
// FailedArcServers), the notification job runs over every runnable vault database, then the
// deadline job and the status-deadline job each when due, followed by the save of its check
// time (whatever the databases' results, except after a hand-out that was rolled back because
// the retry cache could not be written: the job then runs again in the next cycle). A database
// whose job fails is paused by the roster.
// All three send within the one budget that the cycle's mail settings record started, on one
// mail road for the life of the object (mail_road.h): a failure that repeats from cycle to
// cycle is reported once per streak, and a service stop request ends a batch's tries.
//
// The first notification job of the object first deletes the retry cache's body files that
// no entry names (what a crash left behind).
//
// The plug-in gets the SQL Server name and login of that record. Used by the main mail thread
// only; the SQL connection and the roster are shared with the cycle's other places.
#include <memory>

#include "dbserver/mainthread/mail_thread_parts.h"
#include "dbserver/roster/tesmira_databases.h"
#include "dbserver/vaultdb/sql_server_connection.h"

std::unique_ptr<IMailJobs> MakeMailJobs(std::shared_ptr<SqlServerConnection> sql,
                                        std::shared_ptr<TesmiraDatabases> roster);
