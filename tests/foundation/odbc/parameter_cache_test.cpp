// The connection's own work per statement: the parameter count behind EXEC is asked of the
// server once per database and procedure, and asked again when it may have gone stale;
// Execute runs every statement on one statement handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "tests/foundation/odbc/odbc_test_support.h"

namespace {

using odbctest::Connect;
using odbctest::FirstText;
using odbctest::Text;
using testsupport::MariaDbServer;
using testsupport::ScratchDatabase;

// SELECT statements this session has run; the procedures below run none, so only the
// dialect's parameter counts move it.
int SessionSelects(IDbDirectAccess* connection) {
    auto rows = odbctest::Forward(connection, L"SHOW SESSION STATUS LIKE 'Com_select'");
    if (!rows) return -1;
    VARIANT_BOOL row = VARIANT_FALSE;
    EXPECT_EQ(rows->Fetch(&row), S_OK);
    BSTR value = nullptr;
    EXPECT_EQ(rows->GetString(2, &value), S_OK);
    const int count = std::stoi(Text(value));
    SysFreeString(value);
    return count;
}

class ParameterCacheTest : public testing::Test {
protected:
    const MariaDbServer& server = MariaDbServer::Get();
};

TEST_F(ParameterCacheTest, ACountIsAskedOncePerDatabaseAndProcedure) {
    ScratchDatabase first(L"pc1"), second(L"pc2");
    for (const ScratchDatabase* db : {&first, &second}) {
        db->Execute(L"CREATE TABLE log (v INT)");
        db->Execute(L"CREATE PROCEDURE Touch(a INT) INSERT INTO log VALUES (COALESCE(a, 0))");
    }
    auto connection = Connect(first.name());
    const int before = SessionSelects(connection);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(connection->Execute(L"EXEC Touch"), S_OK);
    // Procedure names compare without case.
    EXPECT_EQ(connection->Execute(L"EXEC touch 4"), S_OK);
    EXPECT_EQ(SessionSelects(connection), before + 1);
    EXPECT_EQ(first.QueryValue(L"SELECT COUNT(*) FROM log"), L"4");

    // Another database's procedure of the same name is counted on its own, once.
    ASSERT_EQ(connection->Execute((L"USE [" + second.name() + L"]").c_str()), S_OK);
    EXPECT_EQ(connection->Execute(L"EXEC Touch"), S_OK);
    EXPECT_EQ(connection->Execute(L"EXEC Touch"), S_OK);
    ASSERT_EQ(connection->Execute((L"USE [" + first.name() + L"]").c_str()), S_OK);
    EXPECT_EQ(connection->Execute(L"EXEC Touch"), S_OK);
    EXPECT_EQ(SessionSelects(connection), before + 2);
    EXPECT_EQ(second.QueryValue(L"SELECT COUNT(*) FROM log"), L"2");

    // A new open counts again.
    connection = Connect(first.name());
    const int reopened = SessionSelects(connection);
    EXPECT_EQ(connection->Execute(L"EXEC Touch"), S_OK);
    EXPECT_EQ(SessionSelects(connection), reopened + 1);
}

TEST_F(ParameterCacheTest, AProcedureAlteredInTheVaultIsCountedAgainAfterItsCallFails) {
    ScratchDatabase db(L"pcalt");
    db.Execute(L"CREATE PROCEDURE Answer(a INT) SELECT COALESCE(a, -1)");
    auto connection = Connect(db.name());
    EXPECT_EQ(FirstText(connection, L"EXEC Answer"), L"-1");

    db.Execute(L"DROP PROCEDURE Answer");
    db.Execute(L"CREATE PROCEDURE Answer(a INT, b INT) SELECT COALESCE(b, -2)");
    // The count kept for the old procedure makes one call fail; the next one counts anew.
    CComPtr<IDbDirectAccessResult> stale;
    EXPECT_EQ(connection->Query(L"EXEC Answer 1", &stale), E_DB_ACCESS);
    EXPECT_EQ(FirstText(connection, L"EXEC Answer 1"), L"-2");
    EXPECT_EQ(connection->Execute(L"EXEC Answer 1"), S_OK);
}

TEST_F(ParameterCacheTest, AUseTheConnectionCannotReadStopsTheCacheUntilTheNextUse) {
    ScratchDatabase first(L"pcu1"), second(L"pcu2");
    first.Execute(L"CREATE PROCEDURE Which() SELECT 'first'");
    second.Execute(L"CREATE PROCEDURE Which(a INT) SELECT 'second'");
    auto connection = Connect(first.name());
    EXPECT_EQ(FirstText(connection, L"EXEC Which"), L"first");
    // A USE sent as written (no brackets, a name the dialect does not parse) still changes the
    // database; the count of the first database's Which must not be used there.
    ASSERT_EQ(connection->Execute((L"USE /* go */ `" + second.name() + L"`").c_str()), S_OK);
    EXPECT_EQ(FirstText(connection, L"EXEC Which"), L"second");
    ASSERT_EQ(connection->Execute((L"USE [" + first.name() + L"]").c_str()), S_OK);
    EXPECT_EQ(FirstText(connection, L"EXEC Which"), L"first");
}

TEST_F(ParameterCacheTest, ExecuteKeepsWorkingOnItsOneStatementAfterFailuresAndResults) {
    ScratchDatabase db(L"reuse");
    db.Execute(L"CREATE TABLE t (v INT PRIMARY KEY)");
    auto connection = Connect(db.name());
    EXPECT_EQ(connection->Execute(L"INSERT INTO t VALUES (1)"), S_OK);
    EXPECT_EQ(connection->Execute(L"INSERT INTO t VALUES (1)"), E_DB_ACCESS);
    // A statement that yields rows leaves nothing open behind it.
    EXPECT_EQ(connection->Execute(L"SELECT v FROM t"), S_OK);
    EXPECT_EQ(connection->Execute(L"INSERT INTO t VALUES (2)"), S_OK);
    EXPECT_EQ(db.QueryValue(L"SELECT SUM(v) FROM t"), L"3");
    connection->mhDisconnect();
    EXPECT_EQ(connection->Execute(L"SELECT 1"), E_DB_ACCESS);
}

}  // namespace
