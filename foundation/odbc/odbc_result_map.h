#pragma once
// Turns ODBC return codes into the system's database failure codes (db_errors.h). Every ODBC
// call of the database layer goes through MapOdbcResult, so a failure means the same thing
// wherever it happens. Only the first diagnostic record decides; nothing is logged.
#include <string_view>

#include "foundation/odbc/odbc_api.h"
#include "platform/core/winerror.h"

// SQL_SUCCESS and SQL_SUCCESS_WITH_INFO give S_OK, SQL_NO_DATA gives S_FALSE. Any other code
// reads diagnostic record `record` (every caller passes 1) of the statement when one is given,
// else of the connection (which may be null), and classifies it; when that record cannot be
// read whole the result is E_DB_ACCESS. `diagResult`, when given, receives the return code of
// the diagnostic call itself.
HRESULT MapOdbcResult(SQLRETURN rc, SQLHDBC connection, SQLHSTMT statement, SQLSMALLINT record = 1,
                      SQLSMALLINT* diagResult = nullptr);

// The classification of one diagnostic record: SQLSTATE (compared exactly), native error and
// message text (looked at only for the missing-indexing case).
HRESULT ClassifyOdbcDiagnostic(std::wstring_view sqlState, LONG nativeError, std::wstring_view message);
