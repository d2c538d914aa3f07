// The card-list updater against the run's MariaDB server: vault databases with the card-list
// tables, sources in databases of their own, reached with each list's own login.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/cardlist/card_list_updater.h"
#include "foundation/registry/product.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/clock.h"
#include "platform/sync/handle.h"
#include "platform/sync/wait.h"
#include "tests/dbserver/workers/host/fake_worker_host.h"
#include "tests/fixtures/sql/card_list_fixture.h"
#include "tests/fixtures/sql/scratch_login.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/temp_root.h"

namespace {

using testsupport::MariaDbServer;
using testsupport::ScratchDatabase;
using vaultfixture::CardListRow;
using vaultfixture::CardListValues;
using Values = std::vector<std::wstring>;

// The login under which the updater reaches the vault databases. The database names are not part
// of it; they go to mbSetJob as a list of their own.
DbConnectionInfo ServiceLogin() {
    const auto& server = MariaDbServer::Get();
    return DbConnectionInfo(server.server(), L"", server.user(), server.password());
}

// Drives the updater by hand, without its thread in all tests but one: HandOver gives it the
// databases, mvReloadLists reads the list definitions, and Pass refreshes the values. `vault_`
// holds the lists and their values, `source_` the data they are fed from, and `host_` collects the
// reported errors.
class CardListUpdaterTest : public testing::Test {
protected:
    void SetUp() override {
        vaultfixture::UseMariaDbDialect();
        vaultfixture::AddCardListTables(vault_);
        // Holds a single row with the number of the current pass. The list queries read it, so
        // each stored value tells in which pass it was fetched.
        source_.Execute(L"CREATE TABLE Pass (N INT NOT NULL)");
        source_.Execute(L"INSERT INTO Pass VALUES (0)");
        source_.Execute(L"CREATE TABLE Items (Seq INT PRIMARY KEY, Name VARCHAR(300) NULL)");
        // The names are not in alphabetical order, so a list that was sorted on its way, and not
        // kept in the order of the query, would be noticed.
        source_.Execute(L"INSERT INTO Items VALUES (1, 'b'), (2, 'a'), (3, 'c')");
        // The updater is counted by references and not deleted by the fixture. This reference
        // keeps it alive for the whole test, and TearDown gives it back.
        updater_->mvAddRef();
        // The events have to exist before the first hand-over, which signals one of them.
        ASSERT_TRUE(updater_->mbCreateEvents());
    }
    void TearDown() override { updater_->mvRelease(); }

    // A list fed by Items, each value tagged with the pass that read it.
    CardListRow Fed(int id, std::wstring name, int interval = 1) const {
        CardListRow row;
        row.id = id;
        row.name = std::move(name);
        // The inner SELECT runs with the query itself, so in pass 2 the rows come out as b@2, a@2
        // and c@2.
        row.query = L"SELECT CONCAT(Name, '@', (SELECT N FROM Pass)) FROM Items ORDER BY Seq";
        row.server = MariaDbServer::Get().server();
        row.database = source_.name();
        row.user = MariaDbServer::Get().user();
        row.password = MariaDbServer::Get().password();
        // Counted in passes, not in units of time: 1 is every pass, 3 every third, and 0 no
        // refresh at all.
        row.refreshTime = interval;
        return row;
    }
    // The values a list made by Fed holds after being refreshed in the given pass; for 3 they are
    // b@3, a@3 and c@3.
    static Values Tagged(int pass) {
        const std::wstring tag = L"@" + std::to_wstring(pass);
        return {L"b" + tag, L"a" + tag, L"c" + tag};
    }
    // Without names the fixture's own vault is handed over. The index, 0 or 1, selects which of
    // the two job events is signalled.
    void HandOver(int index, std::vector<std::wstring> names = {}) {
        if (names.empty()) names = {vault_.name()};
        ASSERT_TRUE(updater_->mbSetJob(ServiceLogin(), names, index));
    }
    // One pass as the thread makes it, with the source's pass counter moved on first.
    void Pass() {
        // Counting before the refresh makes the numbers agree: the first call reads N = 1, so its
        // values carry @1.
        source_.Execute(L"UPDATE Pass SET N = N + 1");
        updater_->mvRefresh();
    }

    testsupport::TempRoot root_;
    testsupport::FakeWorkerHost host_;
    ScratchDatabase vault_{L"vault"};
    ScratchDatabase source_{L"source"};
    CardListUpdater* updater_ = new CardListUpdater;
};

// Runs five lists side by side for six passes: two with different intervals, and three that must
// keep what they hold, each for another reason.
TEST_F(CardListUpdaterTest, ListsAreRefreshedFromTheirSourcesEveryIntervalPasses) {
    vaultfixture::InsertCardList(vault_, Fed(1, L"Every pass", 1));
    vaultfixture::InsertCardList(vault_, Fed(2, L"Every third", 3));
    vaultfixture::InsertCardList(vault_, Fed(3, L"Never", 0));
    CardListRow empty = Fed(4, L"No rows");
    empty.query = L"SELECT Name FROM Items WHERE Seq > 100";
    vaultfixture::InsertCardList(vault_, empty);
    CardListRow handKept = Fed(5, L"Hand-kept");
    handKept.type = 1;
    vaultfixture::InsertCardList(vault_, handKept);
    // Planted values tell a list that was left alone from one that was emptied, which an empty
    // result could not do.
    vault_.Execute(L"INSERT INTO CardListValues VALUES (3, 1, 'kept'), (4, 1, 'kept'), (5, 1, 'kept')");

    HandOver(0);
    updater_->mvReloadLists(true);
    for (int pass = 1; pass <= 6; ++pass) {
        Pass();
        EXPECT_EQ(CardListValues(vault_, 1), Tagged(pass)) << pass;
        // With interval 3 the list is empty after passes 1 and 2, holds @3 after passes 3 to 5,
        // and @6 after pass 6.
        EXPECT_EQ(CardListValues(vault_, 2), pass < 3 ? Values{} : Tagged(pass < 6 ? 3 : 6)) << pass;
    }
    EXPECT_EQ(CardListValues(vault_, 3), Values{L"kept"});
    EXPECT_EQ(CardListValues(vault_, 4), Values{L"kept"}) << "a query without rows leaves the values";
    EXPECT_EQ(CardListValues(vault_, 5), Values{L"kept"});
    EXPECT_TRUE(host_.errors().empty()) << host_.errors().front();
}

// Changes three lists behind the updater's back, in three ways: a new query, a deleted row, and a
// switch to being kept by hand. One reload has to pick up all of them.
TEST_F(CardListUpdaterTest, ChangedListsAreReloadedAndDeletedOnesStopBeingWritten) {
    // With interval 2 this list is not due in the first pass and stays empty. The new interval of
    // 1 makes it due in the next one.
    vaultfixture::InsertCardList(vault_, Fed(1, L"Changes", 2));
    vaultfixture::InsertCardList(vault_, Fed(2, L"Goes away"));
    vaultfixture::InsertCardList(vault_, Fed(3, L"Turns hand-kept"));
    HandOver(0);
    updater_->mvReloadLists(true);
    Pass();
    EXPECT_TRUE(CardListValues(vault_, 1).empty());
    EXPECT_EQ(CardListValues(vault_, 2), Tagged(1));

    vault_.Execute(L"UPDATE CardLists SET Query = 'SELECT ''new''', RefreshTime = 1, Changed = 1 WHERE Id = 1");
    // A deleted row can carry no Changed mark, so the reload has to notice that it is missing.
    vault_.Execute(L"DELETE FROM CardLists WHERE Id = 2");
    vault_.Execute(L"UPDATE CardLists SET Type = 1, Changed = 1 WHERE Id = 3");
    // Overwrites all three rows that the first pass wrote, so three equal texts are expected
    // below.
    vault_.Execute(L"UPDATE CardListValues SET Value = 'by hand' WHERE ListId = 3");
    HandOver(1);
    updater_->mvReloadLists(false);
    Pass();
    EXPECT_EQ(CardListValues(vault_, 1), Values{L"new"});
    // The counter stands at 2 by now, so @1 shows that nothing was written. The old values stay;
    // the updater does not remove them.
    EXPECT_EQ(CardListValues(vault_, 2), Tagged(1)) << "no longer written";
    // Parentheses select the constructor for a count and a value: three times the same text.
    EXPECT_EQ(CardListValues(vault_, 3), Values(3, L"by hand"));
    const auto& lists = *updater_->moLists().at(vault_.name());
    // The deleted list and the one now kept by hand are both gone from memory, not just skipped.
    EXPECT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists.count(1), 1u);
}

TEST_F(CardListUpdaterTest, RegistryTriggerRefreshesTheListInTheNextPassAndIsDeleted) {
    CardListRow triggered = Fed(1, L"On request", 1);
    triggered.refreshType = 1;
    // The last part, Refresh, is the name of the value; what comes before it is the key. During
    // the first pass not even the key exists, and that must count as no request.
    triggered.registryKey = L"HKEY_LOCAL_MACHINE\\Software\\CardListTest\\Refresh";
    vaultfixture::InsertCardList(vault_, triggered);
    HandOver(0);
    updater_->mvReloadLists(true);
    Pass();
    EXPECT_TRUE(CardListValues(vault_, 1).empty()) << "no value, no refresh, whatever the interval";

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\CardListTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"Refresh", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    Pass();
    // The value was set between the passes, so the second pass is the one that refreshes the list.
    EXPECT_EQ(CardListValues(vault_, 1), Tagged(2));
    // Deleting the value is what makes it a single request. The third pass finds nothing and
    // leaves the values at @2, although the interval is 1.
    EXPECT_NE(RegQueryValueExW(key, L"Refresh", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    Pass();
    EXPECT_EQ(CardListValues(vault_, 1), Tagged(2));
    RegCloseKey(key);
}

// A trigger naming a value the system itself reads never deletes it: the list is refused its
// trigger with one event, however often it is read again, and goes by its RefreshTime.
TEST_F(CardListUpdaterTest, ATriggerUnderTheServicesOwnKeyIsRefusedAndTheListGoesByItsInterval) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes: the letter and the terminating null take two bytes each in UTF-16.
    ASSERT_EQ(RegSetValueExW(key, L"Password", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4), ERROR_SUCCESS);
    CardListRow hostile = Fed(1, L"Hostile", 2);
    hostile.refreshType = 1;
    // Two backslashes stand before the value name, so the refusal has to hold for this spelling of
    // the path too and not only for the plain one.
    hostile.registryKey = L"HKEY_LOCAL_MACHINE\\" + std::wstring(kMailServiceKeyPath) + L"\\\\Password";
    vaultfixture::InsertCardList(vault_, hostile);
    HandOver(0);
    updater_->mvReloadLists(true);
    Pass();
    EXPECT_TRUE(CardListValues(vault_, 1).empty());
    Pass();
    EXPECT_EQ(CardListValues(vault_, 1), Tagged(2)) << "every second pass, as its RefreshTime says";
    // Reads the list with its refused trigger a second time; the count of errors below must still
    // be 1.
    updater_->mvReloadLists(true);
    // The value is still there after two passes and two loads.
    EXPECT_EQ(RegQueryValueExW(key, L"Password", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(host_.CountErrors(L"The registry trigger '" + hostile.registryKey + L"' of cardlist 'Hostile'"), 1);
    RegCloseKey(key);
}

// Four lists fail in four ways and a fifth works, for three passes. The vault must show which kind
// of failure it was, the log must not repeat itself, and the working list must not suffer.
TEST_F(CardListUpdaterTest, FailingSourcesGiveTheErrorRowAndOneEventPerStreak) {
    CardListRow down = Fed(1, L"Down");
    // The number after the comma is the port, here one where no server is expected to answer.
    down.server = L"127.0.0.1,1";
    down.password = L"down-secret";
    CardListRow refused = Fed(2, L"Refused");
    refused.password = L"wrong-secret";
    CardListRow badQuery = Fed(3, L"Bad query");
    badQuery.query = L"SELECT Nope FROM Items";
    CardListRow tooLong = Fed(4, L"Too long");
    // The first row would fit and the second, with 256 characters, does not, so the failure comes
    // in the middle of the result.
    tooLong.query = L"SELECT Name FROM Wide ORDER BY Seq";
    for (const CardListRow& row : {down, refused, badQuery, tooLong}) vaultfixture::InsertCardList(vault_, row);
    vaultfixture::InsertCardList(vault_, Fed(5, L"Fine"));
    source_.Execute(L"CREATE TABLE Wide (Seq INT PRIMARY KEY, Name VARCHAR(300) NULL)");
    source_.Execute(L"INSERT INTO Wide VALUES (1, 'fits'), (2, REPEAT('x', 256)), (3, 'fits too')");

    HandOver(0);
    updater_->mvReloadLists(true);
    for (int pass = 1; pass <= 3; ++pass) Pass();
    const Values connectError{CardListUpdater::kConnectErrorRow};
    const Values queryError{CardListUpdater::kQueryErrorRow};
    EXPECT_EQ(CardListValues(vault_, 1), connectError);
    // A refused login counts as a failed connection, so it gives the same row as an unreachable
    // server.
    EXPECT_EQ(CardListValues(vault_, 2), connectError);
    EXPECT_EQ(CardListValues(vault_, 3), queryError);
    EXPECT_EQ(CardListValues(vault_, 4), queryError) << "the rows before the failing one are dropped";
    EXPECT_EQ(CardListValues(vault_, 5), Tagged(3));

    EXPECT_EQ(host_.CountErrors(L"Failed to connect to '127.0.0.1,1'.\nError:"), 1);
    EXPECT_EQ(host_.CountErrors(L"Failed to connect to '" + MariaDbServer::Get().server() + L"'.\nError:"), 1);
    EXPECT_EQ(host_.CountErrors(L"Failed to execute listquery.\nDatabase:'" + vault_.name() + L"'.\nList:'Bad query'"),
              1);
    EXPECT_EQ(host_.CountErrors(L"Failed to execute listquery.\nDatabase:'" + vault_.name() + L"'.\nList:'Too long'"),
              1);
    // Four lists failing in three passes make twelve failures, but one event each.
    EXPECT_EQ(host_.errors().size(), 4u);
    for (const std::wstring& error : host_.errors()) {
        // Both passwords made up for this test contain this word, so one search covers them. The
        // server's real password is looked for separately.
        EXPECT_EQ(error.find(L"secret"), std::wstring::npos) << error;
        EXPECT_EQ(error.find(MariaDbServer::Get().password()), std::wstring::npos) << error;
    }

    // A reload of the list starts its count of failed connections again.
    vault_.Execute(L"UPDATE CardLists SET Changed = 1 WHERE Id = 1");
    HandOver(1);
    updater_->mvReloadLists(false);
    Pass();
    // The total over the test: one from the first streak and one from the streak that began with
    // the reload.
    EXPECT_EQ(host_.CountErrors(L"Failed to connect to '127.0.0.1,1'.\nError:"), 2);
}

TEST_F(CardListUpdaterTest, EachListRunsUnderItsOwnLogin) {
    vaultfixture::ScratchLogin reader(vault_, {source_.name()});
    // CURRENT_USER() gives user@host, and SUBSTRING_INDEX cuts at the first @, which leaves the
    // user name. The list's value thus tells which login ran the query.
    const std::wstring whoAmI = L"SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1)";
    CardListRow service = Fed(1, L"Service login");
    service.query = whoAmI;
    CardListRow own = Fed(2, L"Own login");
    own.query = whoAmI;
    own.user = reader.user();
    own.password = reader.password();
    // Copied from the list before it, so it has the same login and differs only in reading a table
    // of the vault, to which that login has no right.
    CardListRow forbidden = own;
    forbidden.id = 3;
    forbidden.name = L"Outside its grant";
    forbidden.query = L"SELECT Id FROM `" + vault_.name() + L"`.CardLists";
    for (const CardListRow& row : {service, own, forbidden}) vaultfixture::InsertCardList(vault_, row);

    HandOver(0);
    updater_->mvReloadLists(true);
    Pass();
    EXPECT_EQ(CardListValues(vault_, 1), Values{MariaDbServer::Get().user()});
    EXPECT_EQ(CardListValues(vault_, 2), Values{reader.user()});
    // The login itself is accepted, so this is a failed query and not a failed connection.
    EXPECT_EQ(CardListValues(vault_, 3), Values{CardListUpdater::kQueryErrorRow});
}

TEST_F(CardListUpdaterTest, SourceWhoseLinkWasLostIsConnectedAgainAtTheNextPass) {
    CardListRow session = Fed(1, L"Session");
    // The value stored is the id of the updater's own session at the source. The test uses it to
    // end that session, and later to see that another one took its place.
    session.query = L"SELECT CONNECTION_ID()";
    vaultfixture::InsertCardList(vault_, session);
    HandOver(0);
    updater_->mvReloadLists(true);
    Pass();
    const Values first = CardListValues(vault_, 1);
    ASSERT_EQ(first.size(), 1u);
    source_.Execute(L"KILL CONNECTION " + first[0]);
    Pass();
    // The pass that finds the link dead reports a failed query and does not try again at once.
    // Connecting anew is left to the next pass.
    EXPECT_EQ(CardListValues(vault_, 1), Values{CardListUpdater::kQueryErrorRow});
    Pass();
    const Values second = CardListValues(vault_, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    // The error row also differs from the first id, so this has to be ruled out separately.
    EXPECT_NE(second[0], CardListUpdater::kQueryErrorRow);
}

TEST_F(CardListUpdaterTest, VaultWhoseLinkWasLostIsWrittenAgainAtTheNextPass) {
    vaultfixture::ScratchLogin reader(vault_, {source_.name()});
    CardListRow list = Fed(1, L"List");
    // The list reads its source under another login, which leaves the updater's vault connection
    // as the one to be found under the service's login.
    list.user = reader.user();
    list.password = reader.password();
    vaultfixture::InsertCardList(vault_, list);
    HandOver(0);
    updater_->mvReloadLists(true);
    Pass();
    ASSERT_EQ(CardListValues(vault_, 1), Tagged(1));
    // The updater's connection to the vault server is the one of the service's login that
    // has the vault database current, other than the test's own.
    const std::wstring link = vault_.QueryValue(
        L"SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID() AND USER = " +
        vaultfixture::Quoted(MariaDbServer::Get().user()));
    ASSERT_FALSE(link.empty());
    vault_.Execute(L"KILL CONNECTION " + link);
    Pass();
    // The source was read in pass 2, but the write failed, so the vault still holds the values of
    // pass 1.
    EXPECT_EQ(CardListValues(vault_, 1), Tagged(1));
    EXPECT_EQ(host_.CountErrors(L"Failed to update listvalues in '" + vault_.name() + L"'."), 1);
    Pass();
    // The lost pass is not made up for: the values go from @1 straight to @3.
    EXPECT_EQ(CardListValues(vault_, 1), Tagged(3));
    EXPECT_EQ(host_.errors().size(), 1u);
}

// Rows whose Changed is 0 are normally passed over by a later reload. A database that was never
// read successfully must get all its lists all the same, whether it was handed over late or could
// not be read at first.
TEST_F(CardListUpdaterTest, DatabaseRunnableLaterOrFirstUnreadableGetsAllItsListsOnce) {
    ScratchDatabase late(L"late");
    vaultfixture::AddCardListTables(late);
    // Has no card-list tables yet, so reading its lists fails until they are added further down.
    ScratchDatabase broken(L"broken");
    for (const ScratchDatabase* db : {&late, &vault_}) {
        CardListRow row = Fed(1, L"Unchanged");
        row.changed = 0;
        vaultfixture::InsertCardList(*db, row);
    }
    HandOver(0, {vault_.name(), broken.name()});
    // Only the first of the three loads passes true. All three fail on the broken database, with
    // one event between them.
    for (int reload = 0; reload < 3; ++reload) updater_->mvReloadLists(reload == 0);
    EXPECT_EQ(host_.CountErrors(L"Failed to get cardlists from '" + broken.name() + L"'."), 1);

    vaultfixture::AddCardListTables(broken);
    CardListRow row = Fed(7, L"Unchanged too");
    row.changed = 0;
    vaultfixture::InsertCardList(broken, row);
    HandOver(1, {vault_.name(), broken.name(), late.name()});
    updater_->mvReloadLists(false);
    Pass();
    for (const ScratchDatabase* db : {&vault_, &late}) EXPECT_EQ(CardListValues(*db, 1), Tagged(1)) << db->name();
    // This database was in the earlier hand-over and failed there. Its unmarked list is loaded as
    // soon as it can be read.
    EXPECT_EQ(CardListValues(broken, 7), Tagged(1));

    // A new streak is reported again.
    broken.Execute(L"DROP TABLE CardLists");
    updater_->mvReloadLists(false);
    updater_->mvReloadLists(false);
    // The successful load in between ended the first streak, so the two failures after the drop
    // add one event and not none or two.
    EXPECT_EQ(host_.CountErrors(L"Failed to get cardlists from '" + broken.name() + L"'."), 2);
}

// The only test with the updater's real thread. A fake clock moves time on, so the test decides
// when a tick is due and can tell a pass caused by a hand-over from one caused by the tick.
TEST_F(CardListUpdaterTest, ThreadPassesAtTheFirstHandOverAndTheTickButNotAtAnEarlyLaterHandOver) {
    platform::FakeClock clock;
    // Put in place before the thread starts, so that already its first wait runs on the fake
    // clock.
    platform::ScopedClock useClock(clock);
    vaultfixture::InsertCardList(vault_, Fed(1, L"List"));
    HANDLE thread = updater_->mpoStartThread();
    ASSERT_NE(thread, nullptr);
    // The thread has to be in its timed wait before the test goes on; time moved on earlier would
    // not count for that wait.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));

    auto waitForValues = [&](const Values& expected) {
        // Real time, because the fake clock stands still while the thread works. On a timeout the
        // last values read are returned, so the failed comparison prints them.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (CardListValues(vault_, 1) != expected && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return CardListValues(vault_, 1);
    };
    // Back in its wait once the event it served is reset.
    auto waitUntilIdle = [&](int index) {
        // The event stays signalled while the thread is busy with it. Looking only for a waiting
        // thread could catch the wait from before the hand-over.
        while (WaitForSingleObject(updater_->mhJobEvent(index), 0) == WAIT_OBJECT_0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    };

    // Sets the counter directly and does not call Pass(), because here the refresh has to come
    // from the thread.
    source_.Execute(L"UPDATE Pass SET N = 1");
    HandOver(0);
    EXPECT_EQ(waitForValues(Tagged(1)), Tagged(1));
    waitUntilIdle(0);

    // Half a minute is less than a tick, so the following hand-over comes too early for a pass of
    // its own.
    clock.Advance(30000);
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    source_.Execute(L"UPDATE Pass SET N = 2");
    vault_.Execute(L"UPDATE CardLists SET Changed = 1");
    HandOver(1);
    waitUntilIdle(1);
    EXPECT_EQ(vault_.QueryValue(L"SELECT Changed FROM CardLists"), L"0") << "the changed list was reloaded";
    // N is already 2, so a pass would have written @2. The reload and the refresh are thus shown
    // to be separate steps.
    EXPECT_EQ(CardListValues(vault_, 1), Tagged(1)) << "no pass 30 s after the last";

    clock.Advance(CardListUpdater::kTickMs);
    EXPECT_EQ(waitForValues(Tagged(2)), Tagged(2));
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));

    host_.SignalStop();
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // What is left is the reference taken in SetUp.
    EXPECT_EQ(updater_->mlRefCount(), 1) << "the thread gave its reference back";
}

// There are two job events, 0 and 1. Index 2 has to be turned down without signalling either of
// them, which the waits with a timeout of 0 check without blocking.
TEST_F(CardListUpdaterTest, HandOverWithAnotherIndexIsRefused) {
    EXPECT_FALSE(updater_->mbSetJob(ServiceLogin(), {L"x"}, 2));
    EXPECT_NE(WaitForSingleObject(updater_->mhJobEvent(0), 0), WAIT_OBJECT_0);
    EXPECT_NE(WaitForSingleObject(updater_->mhJobEvent(1), 0), WAIT_OBJECT_0);
}

}  // namespace
