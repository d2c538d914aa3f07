/*
 * Checks how ODBC outcomes become HRESULTs, with no server involved. ClassifyOdbcDiagnostic is fed
 * state, native error and message directly, while MapOdbcResult gets return codes with null
 * handles, so there is no diagnostic record for it to read.
 */
#include "foundation/odbc/odbc_result_map.h"

#include <gtest/gtest.h>

#include "foundation/odbc/db_errors.h"

namespace {

// One diagnostic record as a driver would report it, with the HRESULT it must become.
struct DiagnosticCase {
    const wchar_t* state;
    LONG native;
    const wchar_t* message;
    HRESULT expected;
};

// The state alone does not settle every case: 25000 with native error 266 counts as success, but
// with 267 it is a general failure. States 37000 and 42000 give E_DB_NO_INDEXING for the 7411
// records and E_DB_ACCESS for syntax errors.
TEST(OdbcResultMap, ClassifiesTheFirstDiagnosticRecord) {
    const DiagnosticCase cases[] = {
        {L"22002", 0, L"Indicator variable required but not supplied", E_DB_UNEXPECTED_NULL},
        {L"25000", 266, L"Transaction count after EXECUTE ...", S_OK},
        {L"25000", 267, L"", E_DB_ACCESS},
        {L"40001", 1213, L"Deadlock found", E_DB_LOCKED},
        {L"08S01", 2013, L"Lost connection", E_DB_LINK_FAILURE},
        {L"01000", 0, L"Can't open lib", E_DB_LINK_FAILURE},
        {L"S1T00", 0, L"Timeout expired", E_DB_LOCKED},
        {L"HYT00", 0, L"Timeout expired", E_DB_LOCKED},
        {L"37000", 7411, L"Server is not configured; run sp_addlinkedserver", E_DB_NO_INDEXING},
        {L"42000", 7411, L"Server is not configured; run sp_addlinkedserver", E_DB_NO_INDEXING},
        {L"37000", 102, L"Incorrect syntax", E_DB_ACCESS},
        {L"42000", 1064, L"You have an error in your SQL syntax", E_DB_ACCESS},
        {L"37000", 0, L"SP_ADDLINKEDSERVER", E_DB_ACCESS},  // the text test is case-sensitive
        {L"28000", 1045, L"Access denied", E_DB_LOGIN_FAILED},
        {L"08003", 0, L"Connection not open", E_DB_LINK_FAILURE},
        {L"HY000", 2002, L"Can't connect to server", E_DB_ACCESS},
        {L"42S02", 1146, L"Table doesn't exist", E_DB_ACCESS},
        {L"08s01", 0, L"", E_DB_ACCESS},  // states compare exactly
        {L"", 0, L"", E_DB_ACCESS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassifyOdbcDiagnostic(c.state, c.native, c.message), c.expected)
            << "state " << testing::PrintToString(std::wstring(c.state)) << " native " << c.native;
}

// SQL_NO_DATA becomes S_FALSE, which still passes SUCCEEDED, so a caller that needs a row must
// compare with S_OK.
TEST(OdbcResultMap, SuccessAndNoDataNeedNoDiagnostics) {
    EXPECT_EQ(MapOdbcResult(SQL_SUCCESS, SQL_NULL_HDBC, SQL_NULL_HSTMT), S_OK);
    EXPECT_EQ(MapOdbcResult(SQL_SUCCESS_WITH_INFO, SQL_NULL_HDBC, SQL_NULL_HSTMT), S_OK);
    EXPECT_EQ(MapOdbcResult(SQL_NO_DATA, SQL_NULL_HDBC, SQL_NULL_HSTMT), S_FALSE);
}

TEST(OdbcResultMap, AFailureWithoutReadableDiagnosticsIsTheGeneralFailure) {
    for (SQLRETURN rc : {SQLRETURN(SQL_ERROR), SQLRETURN(SQL_INVALID_HANDLE), SQLRETURN(SQL_STILL_EXECUTING),
                         SQLRETURN(SQL_NEED_DATA), SQLRETURN(-7)}) {
        // Seeded so that a SQL_SUCCESS found afterwards must have been written by the call, which
        // would claim a record was read.
        SQLSMALLINT diag = 12345;
        EXPECT_EQ(MapOdbcResult(rc, SQL_NULL_HDBC, SQL_NULL_HSTMT, 1, &diag), E_DB_ACCESS) << rc;
        EXPECT_NE(diag, SQL_SUCCESS);
    }
}

}  // namespace
