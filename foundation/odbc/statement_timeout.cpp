/*
 * Opens the settings key at each call; the order of the tests reads the value only from an opened
 * key.
 */
#include "foundation/odbc/statement_timeout.h"

#include "foundation/registry/registry.h"

DWORD SqlStatementTimeoutFromSettings() {
    Registry key;
    DWORD seconds = 0;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_READ, 0) ||
        !key.mbReadDword(L"SqlStatementTimeout", seconds) || seconds == 0)
        return kDefaultSqlStatementTimeoutSeconds;
    return seconds;
}
