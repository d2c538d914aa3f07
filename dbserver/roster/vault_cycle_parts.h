#pragma once
// The vault-database places of the main mail thread's cycle: the connection check
// (ISqlConnection) and the roster refresh (IVaultRoster), over one SqlServerConnection and one
// TesmiraDatabases that live as long as the longest holder. The places that run jobs over the
// vault databases (mail jobs, archive servers, broadcast events) take `sql` and `roster` too.
//
// Everything here is used by the main mail thread only.
#include <memory>

#include "dbserver/mainthread/mail_thread_parts.h"
#include "dbserver/roster/tesmira_databases.h"
#include "dbserver/vaultdb/sql_server_connection.h"

struct VaultCycleParts {
    std::shared_ptr<SqlServerConnection> sql;
    std::shared_ptr<TesmiraDatabases> roster;
    std::unique_ptr<ISqlConnection> connection;
    std::unique_ptr<IVaultRoster> rosterPlace;
};

// A new, unconnected SQL connection through the ODBC layer and an empty roster (RetryCount is
// read now).
VaultCycleParts MakeVaultCycleParts();
