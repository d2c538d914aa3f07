/*
 * Runs the ODBC connection object against a live MariaDB server and checks the HRESULT each
 * situation maps to: refused opens, failed statements, lock conflicts and lost links. Statements
 * go in as SQL Server text, with bracketed names and EXEC, and the tests look at what the server
 * then did. Tests that need tables or procedures create them in scratch databases and often use
 * these to check the effect independently of the connection under test. A shared helper defines
 * what "closed" means and is applied after each way of getting there.
 */
#include "foundation/odbc/db_direct_access_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/module_lock.h"
#include "foundation/registry/registry.h"
#include "tests/foundation/odbc/odbc_test_support.h"
#include "tests/support/temp_root.h"

namespace {

using odbctest::Connect;
using odbctest::FirstText;
using odbctest::NewConnection;
using testsupport::MariaDbServer;
using testsupport::ScratchDatabase;

class DbDirectAccessTest : public testing::Test {
protected:
    const MariaDbServer& server = MariaDbServer::Get();
};

// The state expected of a new object, after a failed open and after a disconnect: no handle, no
// remembered server or password, and statements refused with E_DB_ACCESS. The result pointer must
// stay null, so a caller cannot mistake a refused query for an empty one.
void ExpectClosed(CDbDirectAccessImpl* connection) {
    EXPECT_EQ(connection->mpConnection(), nullptr);
    EXPECT_TRUE(connection->server().empty());
    EXPECT_TRUE(connection->password().empty());
    EXPECT_EQ(connection->Execute(L"SELECT 1"), E_DB_ACCESS);
    CComPtr<IDbDirectAccessResult> result;
    EXPECT_EQ(connection->Query(L"SELECT 1", &result), E_DB_ACCESS);
    EXPECT_EQ(result, nullptr);
}

TEST_F(DbDirectAccessTest, ANewObjectIsClosedAndRefusesStatements) {
    auto connection = NewConnection();
    ExpectClosed(connection);
    // Disconnecting something that was never open succeeds, so callers may disconnect without
    // asking first.
    EXPECT_EQ(connection->mhDisconnect(), S_OK);
    EXPECT_EQ(CDbDirectAccessImpl::CreateInstance(nullptr), E_POINTER);

    CComPtr<IDbDirectAccess> asInterface;
    EXPECT_EQ(connection.QueryInterface(&asInterface), S_OK);
    EXPECT_EQ(static_cast<IDbDirectAccess*>(connection.p), asInterface.p);
    // The result interface belongs to the objects that Query hands out; the connection itself must
    // refuse it.
    CComPtr<IDbDirectAccessResult> notOffered;
    EXPECT_EQ(connection.QueryInterface(&notOffered), E_NOINTERFACE);
}

// Each row breaks one thing in an otherwise working open. A refused login has a code of its own, a
// missing driver counts as a link failure, and an unreachable or unreadable port gives
// E_DB_ACCESS; "33x" must be rejected and not read as 33.
TEST_F(DbDirectAccessTest, AFailedOpenReportsWhyAndLeavesNoHandle) {
    const struct {
        const char* what;
        std::wstring driver, server, password;
        HRESULT expected;
    } cases[] = {
        {"wrong password", MariaDbServer::kDriver, server.server(), L"wrong;pass}word", E_DB_LOGIN_FAILED},
        {"closed port", MariaDbServer::kDriver, L"127.0.0.1,1", server.password(), E_DB_ACCESS},
        {"unknown driver", L"No Such Driver 99", server.server(), server.password(), E_DB_LINK_FAILURE},
        {"port that is no number", MariaDbServer::kDriver, L"127.0.0.1,33x", server.password(), E_DB_ACCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The driver name is part of the dialect, so each case needs a connection object built
        // with its own.
        auto connection = NewConnection(odbctest::MariaDb(c.driver));
        EXPECT_EQ(connection->mhOpen(c.server.c_str(), L"", server.user().c_str(), c.password.c_str(), 0), c.expected);
        ExpectClosed(connection);
    }
}

TEST_F(DbDirectAccessTest, APasswordWithSemicolonsAndBracesReachesTheDriverWhole) {
    // The service login's own password holds ';', '}' and '='.
    auto connection = Connect();
    ASSERT_NE(connection->mpConnection(), nullptr);
    EXPECT_EQ(connection->server(), server.server());
    EXPECT_EQ(connection->user(), server.user());
    EXPECT_EQ(connection->password(), server.password());

    // A password that reads like further attributes is still only the password.
    ScratchDatabase admin(L"pw");
    // The process id keeps the login name apart from that of another test process using the same
    // server.
    const std::wstring login = L"odbc_pw_" + std::to_wstring(getpid());
    admin.Execute(L"CREATE USER '" + login + L"'@'127.0.0.1' IDENTIFIED BY 'a};Database={mysql;Uid=root'");
    auto other = NewConnection();
    // If the driver split this password at the semicolons, it would see a database mysql and a
    // user root. The two checks below rule out both.
    const HRESULT hr = other->mhOpen(server.server().c_str(), L"", login.c_str(), L"a};Database={mysql;Uid=root", 0);
    EXPECT_EQ(hr, S_OK);
    if (SUCCEEDED(hr)) {
        EXPECT_EQ(FirstText(other, L"SELECT CURRENT_USER()"), login + L"@127.0.0.1");
        // DATABASE() is NULL when no database is selected, which COALESCE turns into "-".
        EXPECT_EQ(FirstText(other, L"SELECT COALESCE(DATABASE(), '-')"), L"-");
    }
    // The session ends before its login is dropped.
    other.Release();
    admin.Execute(L"DROP USER '" + login + L"'@'127.0.0.1'");
}

TEST_F(DbDirectAccessTest, OpeningAgainClosesFirstAndKeepsOnlyASuccessfulOpen) {
    auto connection = Connect();
    ASSERT_NE(connection->mpConnection(), nullptr);
    // The object is still connected here. The open drops the old connection before it tries the
    // new one, so a failure leaves nothing open instead of falling back to the earlier login.
    EXPECT_EQ(connection->mhOpen(server.server().c_str(), L"", server.user().c_str(), L"wrong", 0), E_DB_LOGIN_FAILED);
    ExpectClosed(connection);
    EXPECT_EQ(connection->mhOpen(server.server().c_str(), L"", server.user().c_str(), server.password().c_str(), 0),
              S_OK);
    EXPECT_EQ(connection->server(), server.server());
    EXPECT_EQ(connection->Execute(L"SELECT 1"), S_OK);
    EXPECT_EQ(connection->mhDisconnect(), S_OK);
    ExpectClosed(connection);
}

TEST_F(DbDirectAccessTest, StatementsRunAndTheirFailuresAreMapped) {
    ScratchDatabase db(L"exec");
    db.Execute(L"CREATE TABLE t (id INT PRIMARY KEY, v INT)");
    db.Execute(L"INSERT INTO t VALUES (1, 10)");
    auto connection = Connect(db.name());
    // ODBC reports an update that matches no row as SQL_NO_DATA, which must not be taken for an
    // error.
    EXPECT_EQ(connection->Execute(L"UPDATE t SET v = 11 WHERE id = 99"), S_OK);  // touches no row
    EXPECT_EQ(connection->Execute(L"SELECT * FROM t"), S_OK);                   // rows are discarded
    EXPECT_EQ(connection->Execute(L"SELECT * FROM NoSuchTable"), E_DB_ACCESS);
    EXPECT_EQ(connection->Execute(L"SELEKT 1"), E_DB_ACCESS);
    EXPECT_EQ(connection->Execute(L"SELECT 2"), S_OK);  // the connection survives a failed statement

    // The missing result pointer is refused before anything is sent: the table still has its one
    // row, so the INSERT never ran.
    EXPECT_EQ(connection->Query(L"INSERT INTO t VALUES (2, 20)", nullptr), E_POINTER);
    EXPECT_EQ(db.QueryValue(L"SELECT COUNT(*) FROM t"), L"1");

    CComPtr<IDbDirectAccessResult> result;
    EXPECT_EQ(connection->Query(L"SELECT * FROM NoSuchTable", &result), E_DB_ACCESS);
    EXPECT_EQ(result, nullptr);
}

TEST_F(DbDirectAccessTest, BracketedDatabaseNamesSelectExactlyThatDatabase) {
    // The stems cover the closing character of each quoting style: ']' ends a bracketed name and
    // '`' ends MariaDB's own. For example, close]bracket travels as close]]bracket and must arrive
    // with a single bracket.
    for (const wchar_t* stem : {L"plain", L"back`tick", L"close]bracket", L"two words", L"Ärger ñ"}) {
        ScratchDatabase db(stem);
        auto connection = Connect(db.name());  // sends USE [name] with ']' doubled
        EXPECT_EQ(FirstText(connection, L"SELECT DATABASE()"), db.name());
    }
}

TEST_F(DbDirectAccessTest, AMalformedBracketedNameIsRefusedAndNeverSent) {
    ScratchDatabase current(L"cur");
    ScratchDatabase victim(L"victim");
    auto connection = Connect(current.name());
    // Three ways to be malformed: no closing bracket, further text after the closing bracket, and
    // an empty name. Both Execute and Query have to refuse each.
    for (const std::wstring& sql : {L"USE [" + victim.name(), L"USE [" + victim.name() + L"]; DROP DATABASE `" + victim.name() + L"`",
                                    std::wstring(L"USE []")}) {
        EXPECT_EQ(connection->Execute(sql.c_str()), E_DB_ACCESS) << testing::PrintToString(sql);
        CComPtr<IDbDirectAccessResult> result;
        EXPECT_EQ(connection->Query(sql.c_str(), &result), E_DB_ACCESS);
    }
    // The current database is unchanged and the victim still exists, so neither the USE nor the
    // DROP took effect.
    EXPECT_EQ(FirstText(connection, L"SELECT DATABASE()"), current.name());
    EXPECT_EQ(current.QueryValue(L"SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                 victim.name() + L"'"),
              L"1");
}

// A MariaDB CALL needs a value for every parameter, whereas EXEC may leave out trailing ones. EXEC
// Two 5 therefore has to arrive as a call with 5 and NULL.
TEST_F(DbDirectAccessTest, ExecCallsTheProcedureWithLeftOutParametersAsNull) {
    ScratchDatabase db(L"call");
    db.Execute(L"CREATE PROCEDURE Two(a INT, b VARCHAR(20)) SELECT a, COALESCE(b, 'null')");
    db.Execute(L"CREATE PROCEDURE NoArgs() SELECT 'none'");
    db.Execute(L"CREATE TABLE log (v INT)");
    db.Execute(L"CREATE PROCEDURE Touch() INSERT INTO log VALUES (7)");
    auto connection = Connect(db.name());
    EXPECT_EQ(FirstText(connection, L"EXEC Two 5"), L"5");
    auto forward = odbctest::Forward(connection, L"EXEC Two 6");
    VARIANT_BOOL row = VARIANT_FALSE;
    ASSERT_EQ(forward->Fetch(&row), S_OK);
    BSTR b = nullptr;
    // Columns count from 1, so 2 is b, which the procedure turns from NULL into the text 'null'.
    EXPECT_EQ(forward->GetString(2, &b), S_OK);
    EXPECT_EQ(odbctest::Text(b), L"null");
    // The string returned by GetString belongs to the caller, who frees it.
    SysFreeString(b);
    // The result is let go before the same connection runs its next statement.
    forward.Release();
    EXPECT_EQ(FirstText(connection, L"EXEC Two 7, 'it''s'"), L"7");
    // The line break after the name must not become part of the procedure's name.
    EXPECT_EQ(FirstText(connection, L"EXEC NoArgs\n"), L"none");
    EXPECT_EQ(connection->Execute(L"EXEC Touch"), S_OK);
    // Exactly one row shows that Execute ran the procedure, and ran it once.
    EXPECT_EQ(db.QueryValue(L"SELECT COUNT(*) FROM log"), L"1");
    EXPECT_EQ(connection->Execute(L"EXEC Missing 1"), E_DB_ACCESS);
}

TEST_F(DbDirectAccessTest, BackslashesInLiteralsAreOrdinaryCharacters) {
    auto connection = Connect();
    // After C++ escaping the statement is SELECT 'a\nb\' and the answer has five characters. If
    // the backslash were an escape, \n would become a line break and \' would leave the literal
    // unclosed.
    EXPECT_EQ(FirstText(connection, L"SELECT 'a\\nb\\'"), L"a\\nb\\");
}

TEST_F(DbDirectAccessTest, ADeadlockIsALockConflict) {
    ScratchDatabase db(L"dl");
    // InnoDB is named explicitly because the test depends on row locks: each session must be able
    // to hold one row while it waits for the other.
    db.Execute(L"CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
    db.Execute(L"INSERT INTO t VALUES (1, 0), (2, 0)");
    auto first = Connect(db.name());
    auto second = Connect(db.name());
    ASSERT_EQ(first->Execute(L"START TRANSACTION"), S_OK);
    ASSERT_EQ(second->Execute(L"START TRANSACTION"), S_OK);
    ASSERT_EQ(first->Execute(L"UPDATE t SET v = 1 WHERE id = 1"), S_OK);
    ASSERT_EQ(second->Execute(L"UPDATE t SET v = 2 WHERE id = 2"), S_OK);
    // Once the first's update has reached the server (it waits for the second's row), the
    // second's closes the cycle. The server picks one of them as the victim; the other goes
    // through.
    const std::wstring waiterId = FirstText(first, L"SELECT CONNECTION_ID()");
    std::atomic<HRESULT> firstResult{S_OK};
    // This update blocks on the row the second session holds, so it needs its own thread. Until
    // the join, the first connection is in use there, which is why its id was read beforehand.
    std::thread waiter([&] { firstResult = first->Execute(L"UPDATE t SET v = 1 WHERE id = 2"); });
    // Polls for at most 500 * 10 ms = 5 s through the scratch database, since the first connection
    // is busy.
    for (int i = 0; i < 500; ++i) {
        if (db.QueryValue(L"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE%' AND ID = " +
                          waiterId) == L"1")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const HRESULT secondResult = second->Execute(L"UPDATE t SET v = 2 WHERE id = 1");
    // If the second session got through, its commit frees its rows before the join, so the waiting
    // thread cannot hang on them.
    if (SUCCEEDED(secondResult)) second->Execute(L"COMMIT");
    waiter.join();
    if (SUCCEEDED(firstResult.load())) first->Execute(L"COMMIT");
    // Comparing the two booleans with != is an exclusive or: exactly one session must report the
    // lock conflict, whichever the server picks.
    EXPECT_TRUE((secondResult == E_DB_LOCKED) != (firstResult.load() == E_DB_LOCKED))
        << std::hex << secondResult << " " << firstResult.load();
}

TEST_F(DbDirectAccessTest, AKilledSessionIsALostLinkForEveryLaterStatement) {
    ScratchDatabase admin(L"kill");
    auto connection = Connect();
    const std::wstring id = FirstText(connection, L"SELECT CONNECTION_ID()");
    admin.Execute(L"KILL " + id);
    EXPECT_EQ(connection->Execute(L"SELECT 1"), E_DB_LINK_FAILURE);
    // Repeated because the loss has to stick: the object keeps reporting a lost link until it is
    // disconnected, and only then changes to the E_DB_ACCESS of a closed one.
    EXPECT_EQ(connection->Execute(L"SELECT 1"), E_DB_LINK_FAILURE);
    CComPtr<IDbDirectAccessResult> result;
    EXPECT_EQ(connection->Query(L"SELECT 1", &result), E_DB_LINK_FAILURE);
    connection->mhDisconnect();
    ExpectClosed(connection);
}

TEST_F(DbDirectAccessTest, TheMailServiceSettingsChooseDialectAndDriver) {
    testsupport::TempRoot root;
    // With nothing stored in the fresh root, the defaults apply: SQL Server and its driver.
    EXPECT_EQ(SqlDialect::FromSettings().kind(), SqlDialectKind::eSqlServer);
    EXPECT_EQ(SqlDialect::FromSettings().driver(), L"ODBC Driver 17 for SQL Server");

    Registry key;
    ASSERT_TRUE(key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_ALL_ACCESS, 1));
    // Stored before the object is created, since its dialect is already settled when
    // CreateInstance returns.
    ASSERT_TRUE(key.mbWriteString(L"SqlDialect", L"MariaDB"));
    ASSERT_TRUE(key.mbWriteString(L"OdbcDriver", MariaDbServer::kDriver));
    CDbDirectAccessImpl* raw = nullptr;
    ASSERT_EQ(CDbDirectAccessImpl::CreateInstance(&raw), S_OK);
    CComPtr<CDbDirectAccessImpl> connection(raw);
    EXPECT_EQ(connection->dialect().kind(), SqlDialectKind::eMariaDb);
    EXPECT_EQ(connection->dialect().driver(), MariaDbServer::kDriver);
    // The service's Server value names host and port.
    EXPECT_EQ(connection->mhOpen(server.server().c_str(), L"", server.user().c_str(), server.password().c_str(), 0),
              S_OK);
    // MariaDB does not take brackets as quotes by default, so success shows that the chosen
    // dialect is applied to statements too.
    EXPECT_EQ(connection->Execute(L"USE [mysql]"), S_OK);
}

// Counts with a plain LONG, which is enough because the test using it works in a single thread.
class CountingModule final : public IModuleLock {
public:
    LONG Lock() override { return ++count; }
    LONG Unlock() override { return --count; }
    LONG count = 0;
};

TEST_F(DbDirectAccessTest, EveryLiveObjectHoldsOneModuleLock) {
    CountingModule module;
    // Installed before the first object exists, so that every lock taken is also given back to the
    // same counter.
    SetModuleLock(&module);
    {
        auto connection = Connect();
        EXPECT_EQ(module.count, 1);
        CComPtr<IDbDirectAccessResult> result;
        ASSERT_EQ(connection->Query(L"SELECT 1", &result), S_OK);
        EXPECT_EQ(module.count, 2);
        CComPtr<IDbDirectAccessResult> failed;
        EXPECT_EQ(connection->Query(L"SELEKT", &failed), E_DB_ACCESS);
        EXPECT_EQ(module.count, 2);  // the result object of a failed query is gone again
        result.Release();
        EXPECT_EQ(module.count, 1);
    }
    // The inner scope has ended and released the connection, so the count returns to zero.
    EXPECT_EQ(module.count, 0);
    // The counter is a local variable, so it is uninstalled before it goes out of scope.
    SetModuleLock(nullptr);
}

}  // namespace
