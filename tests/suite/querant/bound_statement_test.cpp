/*
 * Runs bound statements and transaction scopes against a scratch MariaDB database. The fixture's
 * manager owns the connection under test, while table setup and most row counts go through the
 * scratch database object, so results are checked apart from the statements that produced them.
 * Values are bound in marker order, the statement is executed, and rows are then fetched and read
 * by 1-based column. The last two tests close the connection or release the manager, and expect
 * the objects still holding on to it to fail with an error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "suite/querant/bound_statement.h"
#include "suite/querant/sp_mgr.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/temp_root.h"

namespace {

class BoundStatementTest : public testing::Test {
protected:
    void SetUp() override {
        vaultfixture::UseMariaDbDialect();
        const auto& server = testsupport::MariaDbServer::Get();
        manager_ = SpMgr::Create();
        ASSERT_EQ(manager_->mhCreate(kSpDbSqlServer,
                                     {server.server(), db_.name(), server.user(), server.password(), L"", L"", -1}),
                  S_OK);
        // Every column is nullable, so a test can insert an Id alone and leave the rest NULL.
        db_.Execute(L"CREATE TABLE T (Id INT NULL, Name VARCHAR(20) NULL, Body MEDIUMTEXT NULL)");
    }
    // Runs before the members are destroyed, so the manager is released while the scratch database
    // still exists. The pointer is null when a test has already released its manager.
    void TearDown() override {
        if (manager_) manager_->Release();
    }
    // Looks the connection up through manager_ at each call, so it follows a replaced manager and
    // must not be called while manager_ is null.
    CDbDirectAccessImpl& connection() { return *manager_->mpoConnectionImpl(); }

    testsupport::TempRoot root_;
    testsupport::ScratchDatabase db_;
    SpMgr* manager_ = nullptr;
};

TEST_F(BoundStatementTest, ValuesTravelAsParametersAndComeBackUnchanged) {
    // 27 characters, too long for the 20 of Name. The first 20 still hold the quote, the bracket
    // and the semicolons that would break out of a quoted literal.
    const std::wstring hostile = L"x'); DROP TABLE T; -- \\ `[]";
    // The second character lies outside the basic plane and takes two UTF-16 units, so a
    // conversion that handles single units would damage it.
    const std::wstring wide = L"\u00e9\U0001F600 ok";
    const std::wstring longText(10000, L'z');
    {
        BoundStatement insert(connection());
        insert.mvBindInt(1);
        insert.mvBindText(hostile);
        insert.mvBindText(longText);
        ASSERT_EQ(insert.mhExecute(L"INSERT INTO T (Id, Name, Body) VALUES (?, ?, ?)"), E_DB_ACCESS)
            << "the name does not fit its column";
        // Drops the values bound for the failed insert; the next three binds start again at the
        // first marker. Id 1 can be reused because the failed insert stored no row.
        insert.mvReset();
        insert.mvBindInt(1);
        insert.mvBindText(hostile.substr(0, 20));
        insert.mvBindText(longText);
        ASSERT_EQ(insert.mhExecute(L"INSERT INTO T (Id, Name, Body) VALUES (?, ?, ?)"), S_OK);
        insert.mvReset();
        insert.mvBindInt(2);
        insert.mvBindText(wide);
        insert.mvBindNull();
        ASSERT_EQ(insert.mhExecute(L"INSERT INTO T (Id, Name, Body) VALUES (?, ?, ?)"), S_OK);
        insert.mvReset();
        insert.mvBindNull();
        // Empty text, unlike the mvBindNull above it, must be stored as a value and not as NULL;
        // the third row read below checks this.
        insert.mvBindText(L"");
        insert.mvBindText(L"");
        ASSERT_EQ(insert.mhExecute(L"INSERT INTO T (Id, Name, Body) VALUES (?, ?, ?)"), S_OK);
    }
    BoundStatement select(connection());
    select.mvBindInt(0);
    // MariaDB sorts NULL lowest, so descending order gives Id 2, then 1, then NULL, which is the
    // order the checks on rows rely on.
    ASSERT_EQ(select.mhExecute(L"SELECT Id, Name, Body FROM T WHERE Id > ? OR Id IS NULL ORDER BY Id DESC"), S_OK);
    struct Row {
        int32_t id;
        bool idNull;
        std::wstring name, body;
        bool bodyNull;
    };
    std::vector<Row> rows;
    bool hasRow = false;
    // A failed fetch ends the loop just as the last row does; the row count after the loop tells
    // the two apart.
    while (SUCCEEDED(select.mhFetch(&hasRow)) && hasRow) {
        Row row{};
        ASSERT_EQ(select.mhGetInt(1, &row.id, &row.idNull), S_OK);
        ASSERT_EQ(select.mhGetText(2, &row.name), S_OK);
        ASSERT_EQ(select.mhGetText(3, &row.body, &row.bodyNull), S_OK);
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 2);
    EXPECT_EQ(rows[0].name, wide);
    EXPECT_TRUE(rows[0].bodyNull);
    EXPECT_EQ(rows[1].name, hostile.substr(0, 20));
    EXPECT_EQ(rows[1].body, longText) << "a text longer than the read buffer comes back whole";
    EXPECT_TRUE(rows[2].idNull);
    EXPECT_EQ(rows[2].name, L"");
    EXPECT_FALSE(rows[2].bodyNull);
    // Three rows also show that the DROP TABLE inside the bound name was stored as text and not
    // run.
    EXPECT_EQ(db_.QueryValue(L"SELECT COUNT(*) FROM T"), L"3");
}

TEST_F(BoundStatementTest, TransactionCommitsOrRollsBackEverythingInIt) {
    // The first pass rolls back 10 and 11 and the second commits the same ids, so the count after
    // the loop is 2; a rollback that kept its rows would make it 4.
    for (bool commit : {false, true}) {
        BoundTransaction transaction(connection());
        ASSERT_EQ(transaction.mhBegun(), S_OK);
        for (int id : {10, 11}) {
            BoundStatement insert(connection());
            insert.mvBindInt(id);
            ASSERT_EQ(insert.mhExecute(L"INSERT INTO T (Id) VALUES (?)"), S_OK);
        }
        // Without the commit the end of the scope rolls back.
        if (commit) {
            ASSERT_EQ(transaction.mhCommit(), S_OK);
        }
    }
    EXPECT_EQ(db_.QueryValue(L"SELECT COUNT(*) FROM T"), L"2");
    // Autocommit is back on after the scope.
    BoundStatement insert(connection());
    insert.mvBindInt(12);
    ASSERT_EQ(insert.mhExecute(L"INSERT INTO T (Id) VALUES (?)"), S_OK);
    EXPECT_EQ(db_.QueryValue(L"SELECT COUNT(*) FROM T"), L"3");
}

TEST_F(BoundStatementTest, StatementWithoutItsValuesOrOnAClosedConnectionFails) {
    BoundStatement missing(connection());
    EXPECT_TRUE(FAILED(missing.mhExecute(L"SELECT Id FROM T WHERE Id = ?")));
    // Starts as true so that the check below proves a failed fetch clears it.
    bool hasRow = true;
    BoundStatement none(connection());
    EXPECT_EQ(none.mhFetch(&hasRow), E_DB_ACCESS);
    EXPECT_FALSE(hasRow);
    // Comes last among the steps because the connection is shared: nothing after it can succeed.
    // Constructing a statement on the closed connection is allowed, and the error appears at
    // execute.
    connection().mhDisconnect();
    BoundStatement closed(connection());
    EXPECT_EQ(closed.mhExecute(L"SELECT 1"), E_DB_ACCESS);
}

// Statements and a transaction scope that outlive their connection's close, or the manager
// that owns the connection, in every order: each frees its statement once and then fails.
TEST_F(BoundStatementTest, StatementsOutlivingTheirConnectionFailAndFreeNothingTwice) {
    db_.Execute(L"INSERT INTO T (Id) VALUES (1), (2)");
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "manager released" : "connection closed");
        // Replaces the manager left by SetUp or by the previous pass, whose connection is already
        // closed.
        if (manager_) manager_->Release();
        {
            const auto& server = testsupport::MariaDbServer::Get();
            manager_ = SpMgr::Create();
            ASSERT_EQ(manager_->mhCreate(kSpDbSqlServer, {server.server(), db_.name(), server.user(),
                                                          server.password(), L"", L"", -1}),
                      S_OK);
        }
        auto reading = std::make_unique<BoundStatement>(connection());
        ASSERT_EQ(reading->mhExecute(L"SELECT Id FROM T ORDER BY Id"), S_OK);
        bool hasRow = false;
        // Reads one of the two rows, so the result is still open when the connection goes away.
        ASSERT_EQ(reading->mhFetch(&hasRow), S_OK);
        BoundStatement failed(connection());
        EXPECT_TRUE(FAILED(failed.mhExecute(L"SELECT Id FROM NoSuchTable")));
        auto transaction = std::make_unique<BoundTransaction>(connection());
        ASSERT_EQ(transaction->mhBegun(), S_OK);
        // Taken while the manager is alive and used only in the branch that keeps it; after the
        // release the reference must not be touched.
        CDbDirectAccessImpl& kept = connection();
        if (destroy) {
            manager_->Release();
            manager_ = nullptr;
        } else {
            kept.mhDisconnect();
        }
        int32_t id = 0;
        EXPECT_EQ(reading->mhGetInt(1, &id), E_DB_ACCESS);
        EXPECT_EQ(reading->mhFetch(&hasRow), E_DB_ACCESS);
        EXPECT_FALSE(hasRow);
        if (!destroy) {
            EXPECT_EQ(reading->mhExecute(L"SELECT 1"), E_DB_ACCESS);
        }
        EXPECT_NE(transaction->mhCommit(), S_OK);
        // Ends the uncommitted scope, then the open statement, with the connection already gone;
        // the failed statement follows at the end of the pass.
        transaction.reset();
        reading.reset();
    }
}

}  // namespace
