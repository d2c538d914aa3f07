#pragma once
// The option file that every MariaDB connection of this layer reads (its connection string
// names the group "odbc" of the client library's default option files): it turns LOAD DATA
// LOCAL INFILE off in the client, so that no statement, and no server answering one, can make
// the driver read a file of this host.
//
// The file is "my.cnf" in the folder "mariadb-client" beside the program, written by
// EnsureMariaDbClientOptions whenever it is missing or differs; the client library finds it
// through MARIADB_HOME, which this layer points at that folder before the program's entry
// (the library reads the variable once, at its first use in the process).
#include <string>

#include "platform/core/wintypes.h"

// The text of the option file.
inline constexpr const char kMariaDbClientOptions[] =
    "# Written by the Tesmira database layer: read by each of its MariaDB connections.\n"
    "[odbc]\n"
    "local-infile=0\n";

// The folder that holds the option file.
std::string MariaDbClientOptionsFolder();

// Makes sure the option file is in place (writing it when missing or changed) and
// MARIADB_HOME still names its folder. S_OK, or E_DB_ACCESS when either is not so: the
// caller then opens no connection. Any thread may call it.
HRESULT EnsureMariaDbClientOptions();
