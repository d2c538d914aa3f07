/*
 * Exercises the card list procedures against scratch MariaDB databases and checks both their
 * results and what a failed call leaves behind. The flow under test starts with lists read from a
 * vault database; the SQL text of a list then runs on a source database and gives pairs of list id
 * and value, which a bulk insert writes back to the vault. The fixture holds one manager, and the
 * procedure object the tests call comes from it, so the manager has to be created and connected
 * first. Reading lists also clears their change marks, so the order of reads matters within a
 * test. One test replaces the database with a scripted server run as a child process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "suite/querant/sp_card_lists.h"
#include "suite/querant/sp_mgr.h"
#include "tests/fixtures/sql/card_list_fixture.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using vaultfixture::CardListRow;
using vaultfixture::CardListValues;
using vaultfixture::InsertCardList;

// Type 2 is a list fed by SQL, the kind mhGetLists hands out and mhBulkInsert overwrites. Tests
// pass 1 for a list those calls must skip. Fields not set here keep the defaults of CardListRow.
CardListRow Row(int id, std::wstring name, int type = 2) {
    CardListRow row;
    row.id = id;
    row.name = std::move(name);
    row.type = type;
    return row;
}

class SpCardListsTest : public testing::Test {
protected:
    void SetUp() override {
        vaultfixture::UseMariaDbDialect();
        vaultfixture::AddCardListTables(vault_);
        source_.Execute(L"CREATE TABLE Products (Seq INT PRIMARY KEY, Name VARCHAR(300) NULL)");
        const auto& server = testsupport::MariaDbServer::Get();
        manager_ = SpMgr::Create();
        // The connection starts in another database: every call must name its own.
        ASSERT_EQ(manager_->mhCreate(kSpDbSqlServer,
                                     {server.server(), source_.name(), server.user(), server.password(), L"", L"", -1}),
                  S_OK);
        // static_cast checks nothing at run time, so the cast relies on kCardLists naming the
        // SpCardLists entry. The null check below catches a missing procedure, not one of another
        // type.
        lists_ = static_cast<SpCardLists*>(manager_->mpoGetProcedure(SpMgr::kCardLists));
        ASSERT_NE(lists_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion, possibly before the manager
        // existed. The scratch databases are members, so they are destroyed after this release.
        if (manager_) manager_->Release();
    }

    // Calling this changes the vault, because mhGetLists clears the marks: a second call with all
    // set to false returns nothing unless a row was marked in between. It uses EXPECT because the
    // ASSERT macros need a function returning void.
    std::vector<int> ReadIds(bool all) {
        std::vector<std::unique_ptr<SpCardLists::CardList>> records;
        EXPECT_EQ(lists_->mhGetLists(records, vault_.name().c_str(), all), S_OK);
        std::vector<int> ids;
        for (const auto& record : records) ids.push_back(record->id);
        return ids;
    }

    testsupport::TempRoot root_;
    testsupport::ScratchDatabase vault_{vaultfixture::kAwkwardStem};
    testsupport::ScratchDatabase source_{L"source"};
    SpMgr* manager_ = nullptr;
    SpCardLists* lists_ = nullptr;
};

TEST_F(SpCardListsTest, ListsAreReadWithEveryFieldAndTheirChangeMarksCleared) {
    // The rows go in as 3, 1, 2 and are expected back as 2, 3, so the result is ordered by id and
    // not by insertion. List 1 is missing from it because its type is 1.
    InsertCardList(vault_, {3, L"Colours", 2, L"SELECT 'x'", L"db2,3307", L"Paints", L"reader", L"p'w", 1, 0,
                            L"HKEY_LOCAL_MACHINE\\Software\\X\\Refresh", 1});
    InsertCardList(vault_, {1, L"Hand-kept", 1, L"", L"", L"", L"", L"", 0, 1, L"", 1});
    InsertCardList(vault_, {2, L"Sizes", 2, L"SELECT Name FROM Products", L"", L"", L"", L"", 0, 3, L"", 0});

    std::vector<std::unique_ptr<SpCardLists::CardList>> records;
    ASSERT_EQ(lists_->mhGetLists(records, vault_.name().c_str(), true), S_OK);
    ASSERT_EQ(records.size(), 2u);
    // This row was stored with Changed 0 and is still returned, because passing true reads lists
    // whether or not they are marked.
    const SpCardLists::CardList& sizes = *records[0];
    EXPECT_EQ(sizes.id, 2);
    EXPECT_EQ(sizes.interval, 3);
    EXPECT_EQ(sizes.triggerFlag, 0);
    const SpCardLists::CardList& colours = *records[1];
    EXPECT_EQ(colours.id, 3);
    EXPECT_EQ(colours.type, 2);
    EXPECT_STREQ(colours.name, L"Colours");
    EXPECT_STREQ(colours.query, L"SELECT 'x'");
    EXPECT_STREQ(colours.server, L"db2,3307");
    EXPECT_STREQ(colours.database, L"Paints");
    EXPECT_STREQ(colours.user, L"reader");
    EXPECT_STREQ(colours.password.c_str(), L"p'w");
    EXPECT_EQ(colours.triggerFlag, 1);
    EXPECT_STREQ(colours.trigger, L"HKEY_LOCAL_MACHINE\\Software\\X\\Refresh");
    // Lists 1 and 3 were stored with Changed 1. A sum of 0 means the mark of list 1 was cleared
    // too, although its type kept it out of the result.
    EXPECT_EQ(vault_.QueryValue(L"SELECT SUM(Changed) FROM CardLists"), L"0") << "every read row is cleared";

    EXPECT_TRUE(ReadIds(false).empty());
    vault_.Execute(L"UPDATE CardLists SET Changed = 1 WHERE Id IN (1, 2)");
    EXPECT_EQ(ReadIds(false), std::vector<int>{2}) << "only SQL-fed lists are handed out";
    EXPECT_TRUE(ReadIds(false).empty());
    EXPECT_EQ(ReadIds(true), (std::vector<int>{2, 3}));
}

TEST_F(SpCardListsTest, DeletedListsAreThoseGoneOrNoLongerSqlFed) {
    for (int id : {1, 2, 3}) InsertCardList(vault_, Row(id, L"L" + std::to_wstring(id)));
    vault_.Execute(L"DELETE FROM CardLists WHERE Id = 2");
    vault_.Execute(L"UPDATE CardLists SET Type = 1 WHERE Id = 3");
    // The 99 already in the vector must survive, which shows that ids are appended. Id 4 was never
    // inserted and is reported as deleted just like the removed 2 and the retyped 3.
    std::vector<int32_t> deleted{99};
    ASSERT_EQ(lists_->mhGetDeletedLists(vault_.name().c_str(), {1, 2, 3, 4}, deleted), S_OK);
    EXPECT_EQ(deleted, (std::vector<int32_t>{99, 2, 3, 4}));
}

TEST_F(SpCardListsTest, SourceValuesAreColumnOneOfEveryRowAndAFailureAppendsNothing) {
    source_.Execute(L"INSERT INTO Products VALUES (1, 'Bolt'), (2, NULL), (3, 'O''Brien; DROP TABLE x --'), "
                    L"(4, 'Nut')");
    // The 7 passed below is the list id, copied into each pair so that rows of several lists can
    // share one vector. The existing pair for list 9 has to stay in front of the new ones.
    SpCardLists::Rows rows{{9, L"kept"}};
    ASSERT_EQ(lists_->mhGetSrcValues(source_.name().c_str(), L"SELECT Name, Seq FROM Products ORDER BY Seq", 7, rows),
              S_OK);
    // The NULL name arrives as an empty string and still takes a row, and the second column, Seq,
    // is dropped. The quote and the SQL inside a value come through as plain text.
    EXPECT_EQ(rows, (SpCardLists::Rows{
                        {9, L"kept"}, {7, L"Bolt"}, {7, L""}, {7, L"O'Brien; DROP TABLE x --"}, {7, L"Nut"}}));

    const SpCardLists::Rows before = rows;
    EXPECT_TRUE(FAILED(lists_->mhGetSrcValues(source_.name().c_str(), L"SELECT Nope FROM Products", 7, rows)));
    EXPECT_TRUE(FAILED(lists_->mhGetSrcValues(L"no_such_database_here", L"SELECT 1", 7, rows)));
    // 255 characters fit, however many bytes they take.
    source_.Execute(L"DELETE FROM Products");
    // The repeated unit is two characters, one of two bytes and one of four in UTF-8, so 127
    // repeats give 254 characters but 762 bytes. A limit counted in bytes would refuse this value.
    // The size of 254 expected below holds where wchar_t has 32 bits and each character takes one
    // element.
    source_.Execute(L"INSERT INTO Products VALUES (1, REPEAT(CONCAT('\u00e9', CHAR(0xF09F9880 USING utf8mb4)), 127))");
    SpCardLists::Rows wide;
    ASSERT_EQ(lists_->mhGetSrcValues(source_.name().c_str(), L"SELECT Name FROM Products", 7, wide), S_OK);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].second.size(), 254u);
    source_.Execute(L"INSERT INTO Products VALUES (5, REPEAT('w', 256))");
    // Ordering by Seq puts the 254-character row ahead of the 256-character one. The failure
    // therefore comes after a good row has been read, and that row must not reach the caller's
    // vector either.
    EXPECT_EQ(lists_->mhGetSrcValues(source_.name().c_str(), L"SELECT Name FROM Products ORDER BY Seq", 7, rows),
              E_DB_ACCESS)
        << "a value longer than a list can hold";
    EXPECT_EQ(rows, before);
}

// A list's query is the vault row's text: one that asks the client for a file of this host,
// alone or behind a harmless statement, fails and uploads nothing.
TEST_F(SpCardListsTest, AQueryThatAsksForALocalFileFailsAndReadsNothing) {
    const std::string secret = root_.path() + "/secret.txt";
    {
        std::FILE* file = std::fopen(secret.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // The tab and newline match the default format of LOAD DATA and the two columns of
        // Products. Had the statement run, it would have added a row that the COUNT below sees.
        std::fputs("1\tsecret-line\n", file);
        std::fclose(file);
    }
    const std::wstring load =
        L"LOAD DATA LOCAL INFILE '" + std::wstring(secret.begin(), secret.end()) + L"' INTO TABLE Products";
    std::wstring lower = load;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    for (const std::wstring& query : {load, L"SELECT 1; " + load, L"/*!" + lower + L" */"}) {
        SCOPED_TRACE(testing::PrintToString(query));
        SpCardLists::Rows rows;
        EXPECT_TRUE(FAILED(lists_->mhGetSrcValues(source_.name().c_str(), query.c_str(), 7, rows)));
        EXPECT_TRUE(rows.empty());
        EXPECT_EQ(source_.QueryValue(L"SELECT COUNT(*) FROM Products"), L"0");
    }
    // A value that merely holds the letters, and a name that holds LOAD inside a word, pass.
    source_.Execute(L"INSERT INTO Products VALUES (1, 'Infiletta')");
    SpCardLists::Rows rows;
    EXPECT_EQ(lists_->mhGetSrcValues(source_.name().c_str(), L"SELECT Name AS Downloads FROM Products", 7, rows),
              S_OK);
    ASSERT_EQ(rows.size(), 1u);
}

// The rows of one query are held in memory until they are written: a query that yields more
// than the cap fails and appends nothing, one that yields the cap is read whole.
TEST_F(SpCardListsTest, AQueryYieldingMoreRowsThanTheCapFailsAndAppendsNothing) {
    const auto numbers = [](size_t count) {
        // A seq_1_to_N table comes from MariaDB's Sequence engine, which yields the numbers 1 to N
        // without a table having to be filled first.
        return L"SELECT seq FROM seq_1_to_" + std::to_wstring(count);
    };
    SpCardLists::Rows rows;
    ASSERT_EQ(lists_->mhGetSrcValues(source_.name().c_str(), numbers(SpCardLists::kMaxSourceRows).c_str(), 7, rows),
              S_OK);
    EXPECT_EQ(rows.size(), SpCardLists::kMaxSourceRows);
    // This query is one row over the cap. The size staying at the first query's count shows that
    // none of its rows were added before it failed.
    EXPECT_EQ(
        lists_->mhGetSrcValues(source_.name().c_str(), numbers(SpCardLists::kMaxSourceRows + 1).c_str(), 7, rows),
        E_OUTOFMEMORY);
    EXPECT_EQ(rows.size(), SpCardLists::kMaxSourceRows);
}

// A list's source may be a server of the attacker's own, which answers a plain query with a
// request for a file of this host: the client grants none, and a LOAD statement, the one
// answer to which it would grant it, is never sent.
TEST(SpCardListsHostileSourceTest, ASourceServerThatAsksForALocalFileGetsNothing) {
    testsupport::TempRoot root;
    vaultfixture::UseMariaDbDialect();
    testsupport::MariaDbServer::Get();  // points the driver manager at the run's driver
    const std::string secret = root.path() + "/secret.txt", uploaded = root.path() + "/uploaded",
                      queries = root.path() + "/queries", portFile = root.path() + "/port";
    ASSERT_EQ(platform::WriteFileAtomically(secret, "secret-line\n", 0600), ERROR_SUCCESS);
    testsupport::ChildProcess server("/usr/bin/python3",
                                     {TESMIRA_FILE_REQUESTING_SERVER, secret, uploaded, queries, portFile},
                                     root.path() + "/server.log");
    // The child picks its port and reports it through this file, so the address can't be built
    // until the file has content.
    ASSERT_TRUE(testsupport::Eventually([&] { return !testsupport::ReadWholeTextFile(portFile).empty(); }));
    const std::wstring address = L"127.0.0.1," + platform::FromUtf8(testsupport::ReadWholeTextFile(portFile));

    SpMgr* manager = SpMgr::Create();
    ASSERT_EQ(manager->mhCreate(kSpDbSqlServer, {address, L"", L"attacker", L"x", L"", L"", -1}), S_OK)
        << testsupport::ReadWholeTextFile(queries);
    auto* lists = static_cast<SpCardLists*>(manager->mpoGetProcedure(SpMgr::kCardLists));
    ASSERT_NE(lists, nullptr);
    // LOAD INDEX INTO CACHE names no local file, but it starts with LOAD. It has to be refused as
    // well, both alone and in lower case behind another statement.
    for (const wchar_t* query : {L"SELECT Name FROM Products", L"LOAD INDEX INTO CACHE Products",
                                 L"SELECT 1; load index into cache Products"}) {
        SpCardLists::Rows rows;
        EXPECT_TRUE(FAILED(lists->mhGetSrcValues(L"", query, 7, rows))) << query;
        EXPECT_TRUE(rows.empty());
    }
    manager->Release();
    // The child records the statements that reach it. Finding the first query there proves that
    // the empty upload isn't merely the result of a connection that never worked.
    const std::string asked = testsupport::ReadWholeTextFile(queries);
    EXPECT_NE(asked.find("SELECT Name FROM Products"), std::string::npos) << "the server was asked";
    EXPECT_EQ(asked.find("CACHE"), std::string::npos) << asked;
    EXPECT_EQ(testsupport::ReadWholeTextFile(uploaded), "");
}

TEST_F(SpCardListsTest, BulkInsertReplacesTheNamedListsValuesInOrderAndNothingElse) {
    InsertCardList(vault_, Row(1, L"Fed"));
    InsertCardList(vault_, Row(2, L"Other fed"));
    InsertCardList(vault_, Row(3, L"Hand-kept", 1));
    vault_.Execute(L"INSERT INTO CardListValues VALUES (1, 1, 'old'), (2, 1, 'untouched'), (3, 1, 'by hand')");

    SpCardLists::Rows rows;
    // The values for list 1 are split by rows for lists 3 and 4, and the last one must still land
    // at index 450, after v449. Rows for the hand-kept list 3 and the absent list 4 are skipped
    // without making the call fail.
    for (int i = 0; i < 450; ++i) rows.emplace_back(1, L"v" + std::to_wstring(i));
    rows.emplace_back(3, L"stale");
    rows.emplace_back(4, L"no such list");
    rows.emplace_back(1, L"it's last");
    ASSERT_EQ(lists_->mhBulkInsert(vault_.name().c_str(), rows), S_OK);
    const auto values = CardListValues(vault_, 1);
    ASSERT_EQ(values.size(), 451u);
    EXPECT_EQ(values[0], L"v0");
    EXPECT_EQ(values[449], L"v449");
    EXPECT_EQ(values[450], L"it's last");
    EXPECT_EQ(CardListValues(vault_, 2), std::vector<std::wstring>{L"untouched"});
    EXPECT_EQ(CardListValues(vault_, 3), std::vector<std::wstring>{L"by hand"});
    EXPECT_TRUE(CardListValues(vault_, 4).empty());

    // A write that fails leaves every list as it was.
    SpCardLists::Rows tooLong{{1, L"new"}, {2, std::wstring(300, L'x')}};
    // The row for list 1 is valid and comes first; the 300-character value for list 2 is what
    // fails. List 1 keeping its 451 values shows that the lists are replaced together or not at
    // all.
    EXPECT_TRUE(FAILED(lists_->mhBulkInsert(vault_.name().c_str(), tooLong)));
    EXPECT_EQ(CardListValues(vault_, 1).size(), 451u);
    EXPECT_EQ(CardListValues(vault_, 2), std::vector<std::wstring>{L"untouched"});
}

TEST(SpStrTest, NarrowAndWideTextReadAsWideAndNullAsEmpty) {
    // The narrow text is read as UTF-8: its six bytes become four wide characters.
    EXPECT_STREQ(SpStr("gr\xc3\xbc\xc3\x9f").c_str(), L"gr\u00fc\u00df");
    EXPECT_STREQ(SpStr(L"wide").c_str(), L"wide");
    // The cast gives the null pointer the narrow type, so this takes the narrow constructor.
    EXPECT_STREQ(SpStr(static_cast<const char*>(nullptr)).c_str(), L"");
    SpStr copy = SpStr(L"x");
    EXPECT_STREQ(copy, L"x");
}

}  // namespace
