#pragma once
// How long one database statement may wait for the server: the MailService value
// `SqlStatementTimeout` (REG_DWORD, seconds). It is the ODBC statement time-out of every
// statement and, with the MariaDB driver, the read and write time-out of the connection, so a
// server that stops answering fails the statement (E_DB_LINK_FAILURE) within about that time.
// It has to be longer than the longest procedure a vault runs.
#include "platform/core/wintypes.h"

// Used when the value is missing, not a DWORD, or 0.
inline constexpr DWORD kDefaultSqlStatementTimeoutSeconds = 300;

// The configured time-out in seconds, read at each call.
DWORD SqlStatementTimeoutFromSettings();
