// The broadcast-event job of a cycle against real vault databases: each event goes through the
// built Harkline to every logged-on archive server of the vault, in row order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/broadcast/broadcast_events_place.h"
#include "dbserver/roster/vault_cycle_parts.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/mail_settings.h"
#include "foundation/registry/product.h"
#include "informer/harkline_lib.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/dbserver/archive/fake_channel.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/peers/archive_server/notification_exchange.h"
#include "tests/support/com_servers.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/temp_root.h"

namespace {

using archivetest::Eventually;
using testpeers::NotificationExchange;
using vaultfixture::MasterDatabase;
using vaultfixture::VaultDatabase;
using Texts = std::vector<std::wstring>;

// Goes into the link records that LogOn makes. The notifications carry the vault text of the
// broadcast server row instead, such as "Archive One".
const GUID kVault = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// An archive server on loopback that takes the link's log-on and answers notifications.
struct ArchiveServer {
    testpeers::ArchiveServerPeer peer;
    std::shared_ptr<testpeers::LinkExchange> link = std::make_shared<testpeers::LinkExchange>();
    std::shared_ptr<NotificationExchange> notifications = std::make_shared<NotificationExchange>();
    // Both exchanges hang on one peer and so share one port, which serves for the link's record as
    // well as for the broadcast row in the database.
    ArchiveServer() {
        peer.AddExchange(link);
        peer.AddExchange(notifications);
    }
    int Port() const { return peer.Port(); }
    // (vault, type, param1, param2) of each notification, in order.
    std::vector<std::string> Received() const {
        std::vector<std::string> lines;
        // Flattens each notification into one line, so that a whole sequence compares at once:
        // vault "Archive One", type 1 and parameters 10 and 11 become "Archive One 1 10 11".
        for (const auto& n : notifications->Notifications())
            lines.push_back(platform::ToUtf8(platform::FromUtf16(n.vault)) + " " + std::to_string(n.type) + " " +
                            std::to_string(n.param1) + " " + std::to_string(n.param2));
        return lines;
    }
};

// Writes a string value under the mail service's key. The size passed is that of the converted
// bytes, not the number of characters. A failed assertion ends only this helper; the test is
// marked as failed but runs on.
void SetMailService(const wchar_t* name, const std::wstring& text) {
    std::string bytes = platform::RegStringBytes(text);
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name, REG_SZ, bytes.data(),
                          static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

// Chosen for plain numbers such as 1, while a wide literal selects the string overload.
void SetMailService(const wchar_t* name, DWORD value) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name, REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
}

// Runs single cycles of the broadcast job in this process. A test logs servers on with LogOn,
// which fills `set_`, writes server and event rows into vault databases, adds these to `master_`,
// and then calls RunCycle. What was delivered is read from the peers, what was reported from the
// event texts.
class BroadcastEventsTest : public ::testing::Test {
protected:
    BroadcastEventsTest() {
        vaultfixture::UseMariaDbDialect();
        g_Module.Init();
        // One try per delivery, so a refused notification fails at once.
        SetMailService(L"LogNotifInfo", 1);
        SetMailService(L"MaxRetryCount", 1);
        const auto& server = testsupport::MariaDbServer::Get();
        parts_ = MakeVaultCycleParts();
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(parts_.sql->mbVerfiyConnect(server.server().c_str(), server.user().c_str(),
                                                server.password().c_str(), nullptr));
        // Starts empty. Jobs get this set through a callback, so servers logged on later in the
        // test are seen too.
        set_ = std::make_shared<ArchiveServerConnections>(L"SQLHOST");
    }
    ~BroadcastEventsTest() override {
        // The fixture gives up its own reference and then empties the static holder, both before
        // the members, among them the COM registrations and the master database, are destroyed.
        set_.reset();
        ArchiveServerConnectionsHolder::mvClear();
    }

    // A logged-on link to `server` under `name` (an address the link and Harkline both reach).
    void LogOn(const wchar_t* name, const ArchiveServer& server) {
        ArchiveServerRecord record;
        record.name = name;
        record.port = server.Port();
        record.vaultGuid = kVault;
        // The name is also the only address, so it has to be something that a socket can connect
        // to. That is why the tests use different spellings of loopback as names.
        record.addresses = {name};
        set_->mvAddServer(record);
        // The link comes up in the background after this call, hence the polling that follows.
        set_->mvSyncConnections();
        ASSERT_TRUE(Eventually([&] { return set_->mbIsServerConnected(name); }));
    }

    // Makes a new job for each call, so nothing that a job remembers between cycles, such as a
    // streak of failures, carries over. The roster is read first to bring in vaults added since
    // the last cycle.
    void RunCycle() {
        parts_.roster->mvRefresh(*parts_.sql);
        auto place = MakeBroadcastEvents(parts_.sql, parts_.roster, [this] { return set_; });
        place->mvSendEvents(true);
    }
    // Cycles of one job that lives across them, with small bounds and a stop flag.
    std::unique_ptr<IBroadcastEvents> BoundedJob(DWORD budgetMs, DWORD limitMs, const bool* stop) {
        BroadcastTimings timings;
        timings.cycleBudgetMs = budgetMs;
        timings.deliveryLimitMs = limitMs;
        // The flag is read through the pointer each time the job asks, so a test can set it
        // between cycles. It has to outlive the job, which is why the tests declare it first.
        return MakeBroadcastEvents(parts_.sql, parts_.roster, [this] { return set_; }, timings, [stop] { return *stop; });
    }
    // Keeps the job given by the caller, as tests about streaks need: what was already reported is
    // remembered in the job.
    void RunCycle(IBroadcastEvents& job) {
        parts_.roster->mvRefresh(*parts_.sql);
        job.mvSendEvents(true);
    }

    // Members are built in this order and destroyed in reverse, so the temporary root is there
    // before the COM registrations and databases and goes after them.
    testsupport::TempRoot root_;
    testsupport::RegisteredServers servers_{{testsupport::HarklineFile(), testsupport::ArchiveLinkServerFile()}};
    MasterDatabase master_;
    VaultCycleParts parts_;
    std::shared_ptr<ArchiveServerConnections> set_;
};

// Of three servers listed in the database, only one is both logged on and free of the failed mark.
// The other two each lack one of these conditions, which shows that both are needed.
TEST_F(BroadcastEventsTest, TheLoggedOnServerGetsEveryEventInRowOrderAndTheOthersNothing) {
    ArchiveServer loggedOn, notLoggedOn, failed;
    LogOn(L"127.0.0.1", loggedOn);
    // The decimal form of the same address: 127 * 16777216 + 1 = 2130706433. It gives a second
    // name for loopback, so the two servers differ by name as well as by port.
    LogOn(L"2130706433", failed);  // 127.0.0.1 by another name
    // The blank in front and the second name check that the list is split at the semicolon and
    // trimmed. This server is logged on, so the setting alone keeps events from it.
    SetMailService(L"FailedArcServers", L" 2130706433;Other");
    VaultDatabase vault(L"bcast");
    vault.AddBroadcastServer(L"127.0.0.1", loggedOn.Port(), L"Archive One");
    // Listed in the database but never passed to LogOn.
    vault.AddBroadcastServer(L"127.1", notLoggedOn.Port(), L"Archive One");
    vault.AddBroadcastServer(L"2130706433", failed.Port(), L"Archive One");
    vault.AddBroadcastEvent(eNewMail, 10, 11);
    vault.AddBroadcastEvent(eDocumentChanged, 20, 21);
    // A negative parameter must arrive as -1 and not as a large unsigned number.
    vault.AddBroadcastEvent(eLinkMapChange, -1, 0);
    master_.AddVault(vault.name());

    RunCycle();

    EXPECT_EQ(loggedOn.Received(),
              (std::vector<std::string>{"Archive One 1 10 11", "Archive One 3 20 21", "Archive One 4 -1 0"}));
    EXPECT_TRUE(notLoggedOn.Received().empty());
    EXPECT_TRUE(failed.Received().empty());
    // Passing over a server that is failed or not logged on is no error and leaves no event.
    EXPECT_EQ(vaultfixture::EventTexts("Error"), Texts{});
    EXPECT_FALSE(parts_.roster->moRoster().at(vault.name().c_str()).failed);
}

// Shows how far a failed delivery reaches: it ends the sending for its own vault, while the next
// vault is still served, even on a server that the first vault no longer got to.
TEST_F(BroadcastEventsTest, AFailureOnTheSecondOfThreeServersEndsThatDatabasesSending) {
    ArchiveServer first, second, third;
    LogOn(L"127.0.0.1", first);
    LogOn(L"127.1", second);
    LogOn(L"2130706433", third);
    // The second server accepts its first notification and refuses the next one with -9. With
    // MaxRetryCount at 1 the refusal is final at once.
    second.notifications->Script({{0, 0}, {0, -9}});
    VaultDatabase vault(L"bcfail"), other(L"bcother");
    vault.AddBroadcastServer(L"127.0.0.1", first.Port(), L"V1");
    vault.AddBroadcastServer(L"127.1", second.Port(), L"V1");
    vault.AddBroadcastServer(L"2130706433", third.Port(), L"V1");
    for (int i = 1; i <= 3; ++i) vault.AddBroadcastEvent(eProjectContentChanged, i, 0);
    // Another database goes on, and a port from the database that TCP cannot have costs only
    // that server.
    other.AddBroadcastServer(L"127.0.0.1", 70000, L"V2");
    other.AddBroadcastServer(L"2130706433", third.Port(), L"V2");
    other.AddBroadcastEvent(eNewMail, 5, 6);
    master_.AddVault(vault.name());
    master_.AddVault(other.name());

    RunCycle();

    // Sending goes server by server, not event by event: the first server gets all three events,
    // the second fails at its second one, and the third gets nothing from this vault. Event by
    // event, the third would already have received "V1 2 1 0".
    EXPECT_EQ(first.Received(), (std::vector<std::string>{"V1 2 1 0", "V1 2 2 0", "V1 2 3 0"}));
    EXPECT_EQ(second.Received(), (std::vector<std::string>{"V1 2 1 0", "V1 2 2 0"}));
    EXPECT_EQ(third.Received(), (std::vector<std::string>{"V2 1 5 6"}));
    const Texts errors = vaultfixture::EventTexts("Error");
    // One event for the refused notification and one for the impossible port.
    ASSERT_EQ(errors.size(), 2u);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    for (const std::wstring& error : errors)
        EXPECT_EQ(error.rfind(L"Reporting new brodcast events to archive server failed:\n", 0), 0u)
            << platform::ToUtf8(error);
    // The vaults are handled in the order in which they were added to the master database, so the
    // port's error comes second.
    EXPECT_NE(errors[1].find(L"70000"), std::wstring::npos);
    // A delivery that fails does not pause the database; a failing procedure does, as the next
    // test shows.
    EXPECT_FALSE(parts_.roster->moRoster().at(vault.name().c_str()).failed);
}

TEST_F(BroadcastEventsTest, NoEventsMakeNoHarkerAndAFailingProcedurePausesTheDatabase) {
    // Without Harkline registered, any attempt to make a Harker would be an error event.
    ASSERT_EQ(testsupport::RunRegsvr32({"/u", "/s", testsupport::HarklineFile()}).exitCode, 0);
    ArchiveServer server;
    LogOn(L"127.0.0.1", server);
    // The first vault has a server but no events. The second has both, but its events cannot be
    // read. Neither gives a reason to create the Harker.
    VaultDatabase quiet(L"bcquiet"), failing(L"bcbroken");
    quiet.AddBroadcastServer(L"127.0.0.1", server.Port(), L"V");
    failing.AddBroadcastServer(L"127.0.0.1", server.Port(), L"V");
    failing.AddBroadcastEvent(eNewMail, 1, 1);
    failing.FailProcedure(L"GetBroadcastEvents");
    master_.AddVault(quiet.name());
    master_.AddVault(failing.name());

    RunCycle();

    EXPECT_TRUE(server.Received().empty());
    // Only texts of the broadcast job are ruled out, since the failing procedure may leave an
    // error event of its own.
    for (const std::wstring& error : vaultfixture::EventTexts("Error"))
        EXPECT_EQ(error.find(L"brodcast"), std::wstring::npos) << platform::ToUtf8(error);
    EXPECT_FALSE(parts_.roster->moRoster().at(quiet.name().c_str()).failed);
    EXPECT_TRUE(parts_.roster->moRoster().at(failing.name().c_str()).failed);

    // With events and Harkline missing, the creation's failure is the one error event.
    VaultDatabase events(L"bcnoserver");
    // The roster is read again by the next RunCycle, which brings this third vault in.
    events.AddBroadcastServer(L"127.0.0.1", server.Port(), L"V");
    events.AddBroadcastEvent(eNewMail, 1, 1);
    master_.AddVault(events.name());
    RunCycle();
    std::vector<std::wstring> reported;
    // The texts cover the whole test so far, so the reports of this job are picked out before they
    // are counted.
    for (const std::wstring& error : vaultfixture::EventTexts("Error"))
        if (error.find(L"brodcast") != std::wstring::npos) reported.push_back(error);
    ASSERT_EQ(reported.size(), 1u);
    // The text has to name the class that could not be created, so the cause can be read from the
    // event alone.
    EXPECT_NE(reported[0].find(L"{30A09820-1922-4551-873F-3060EE62767C} is not registered."), std::wstring::npos)
        << platform::ToUtf8(reported[0]);
    EXPECT_TRUE(server.Received().empty());
}

// Counts over the whole test and not per cycle. A streak that is reported once therefore keeps the
// number at 1 through later cycles.
int StallReports() {
    int count = 0;
    for (const std::wstring& error : vaultfixture::EventTexts("Error"))
        if (error.rfind(L"Reporting new brodcast events to archive server failed:\n", 0) == 0) ++count;
    return count;
}

// A receiver that takes the frame and never answers, with five tries of 60 s each set: the
// delivery is cut at its limit, the receiver is left out for the rest of the cycle, reported
// once per streak, and the other servers and vaults still get their events.
TEST_F(BroadcastEventsTest, AStalledReceiverIsCutAtTheLimitLeftOutReportedOncePerStreakAndTheOthersGoOn) {
    // Replaces the single try set by the fixture. Left to these settings, one delivery could last
    // 5 * 60 = 300 s, so a quick end can only come from the job's own limit.
    SetMailService(L"MaxRetryCount", 5);
    SetMailService(L"SendWaitTime", 60);
    SetMailService(L"RecieveWaitTime", 60);
    ArchiveServer stalled, good1, good2;
    LogOn(L"127.0.0.1", stalled);
    LogOn(L"127.1", good1);
    LogOn(L"2130706433", good2);
    // More stalls than the cycles can use up, so the receiver does not recover during the test.
    stalled.notifications->Script(std::vector<NotificationExchange::Answer>(
        10, NotificationExchange::Answer{0, 0, NotificationExchange::Then::kStallAtFrame}));
    VaultDatabase first(L"bcstall1"), second(L"bcstall2");
    // The order of the rows matters. Here the good server comes before the stalled one and is
    // served first; in the second vault the stalled one comes first, so the good one is reached
    // only if the stalled one is left out.
    first.AddBroadcastServer(L"127.1", good1.Port(), L"V1");
    first.AddBroadcastServer(L"127.0.0.1", stalled.Port(), L"V1");
    second.AddBroadcastServer(L"127.0.0.1", stalled.Port(), L"V2");
    second.AddBroadcastServer(L"2130706433", good2.Port(), L"V2");
    first.AddBroadcastEvent(eNewMail, 1, 0);
    second.AddBroadcastEvent(eNewMail, 2, 0);
    master_.AddVault(first.name());
    master_.AddVault(second.name());
    bool stop = false;
    // One stall costs 500 ms of a budget of 10000 ms, so the delivery limit and not the budget is
    // what cuts it.
    auto job = BoundedJob(10000, 500, &stop);

    RunCycle(*job);
    EXPECT_EQ(good1.Received(), (std::vector<std::string>{"V1 1 1 0"}));
    EXPECT_EQ(good2.Received(), (std::vector<std::string>{"V2 1 2 0"}));
    EXPECT_EQ(stalled.notifications->Exchanges().size(), 1u);  // one try, left out in the second vault
    EXPECT_EQ(StallReports(), 1);

    // Still stalled in the next cycle: no second report.
    first.AddBroadcastEvent(eNewMail, 3, 0);
    second.AddBroadcastEvent(eNewMail, 4, 0);
    RunCycle(*job);
    // One event from each cycle: the stalled server did not hold back the second vault this time
    // either.
    EXPECT_EQ(good2.Received().size(), 2u);
    EXPECT_EQ(StallReports(), 1);

    // A stop lets no delivery start.
    stop = true;
    first.AddBroadcastEvent(eNewMail, 5, 0);
    RunCycle(*job);
    // Still the two events of the earlier cycles; event 5 was not sent.
    EXPECT_EQ(good1.Received().size(), 2u);
}

// The reverse of the test before: here the budget is smaller than the delivery limit, so the first
// stall uses up the cycle and the rest has to wait.
TEST_F(BroadcastEventsTest, ACycleWhoseBudgetIsSpentLeavesTheRestUnsentWithOneEventPerStreak) {
    ArchiveServer stalled, good;
    LogOn(L"127.0.0.1", stalled);
    LogOn(L"127.1", good);
    stalled.notifications->Script(std::vector<NotificationExchange::Answer>(
        10, NotificationExchange::Answer{0, 0, NotificationExchange::Then::kStallAtFrame}));
    VaultDatabase vault(L"bcbudget");
    vault.AddBroadcastServer(L"127.0.0.1", stalled.Port(), L"V");
    vault.AddBroadcastServer(L"127.1", good.Port(), L"V");
    vault.AddBroadcastEvent(eNewMail, 1, 0);
    master_.AddVault(vault.name());
    VaultDatabase later(L"bcbudget2");
    // Both vaults list the stalled server first, so the result does not depend on which vault is
    // handled first.
    later.AddBroadcastServer(L"127.0.0.1", stalled.Port(), L"W");
    later.AddBroadcastServer(L"127.1", good.Port(), L"W");
    later.AddBroadcastEvent(eNewMail, 2, 0);
    master_.AddVault(later.name());
    bool stop = false;
    // The stalled delivery takes the whole budget, whichever vault comes first: the other
    // vault's delivery to the good server cannot start.
    auto job = BoundedJob(400, 5000, &stop);
    // Counts the reports of the whole test so far, so 1 after the second cycle means that this
    // cycle added none.
    auto unsent = [] {
        int count = 0;
        for (const std::wstring& error : vaultfixture::EventTexts("Error"))
            if (error.find(L"Broadcast events were left unsent") != std::wstring::npos) ++count;
        return count;
    };
    RunCycle(*job);
    // The good server gets nothing from either vault: in one the stalled delivery came before it,
    // and for the other no time was left.
    EXPECT_TRUE(good.Received().empty());
    EXPECT_EQ(unsent(), 1);
    // Both vaults get a new event, so the second cycle again meets the stall first and spends its
    // 400 ms there.
    later.AddBroadcastEvent(eNewMail, 3, 0);
    vault.AddBroadcastEvent(eNewMail, 4, 0);
    RunCycle(*job);
    EXPECT_EQ(unsent(), 1);
}

}  // namespace
