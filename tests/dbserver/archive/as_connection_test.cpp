/*
 * Runs the thread behind one archive-server link against scripted channels and checks what it
 * tries, sends and reports. Once started, the thread goes through the addresses until one
 * connects, sends the vault list, then polls for commands and returns replies; a failure or a
 * changed vault list makes it log on again. The tests watch this from outside through the records
 * of FakeChannels and the information events, waiting with Eventually because the work happens on
 * another thread. Channel rules are set before the start, since the thread reads them from then
 * on.
 */
#include "dbserver/archive/as_connection.h"

#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbserver/service/service_module.h"
#include "platform/core/guid.h"
#include "tests/dbserver/archive/fake_channel.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/support/temp_root.h"

namespace {

using archivetest::Eventually;
using archivetest::FakeChannels;
using Texts = std::vector<std::wstring>;

const GUID kVault1 = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
const GUID kVault2 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

const wchar_t kConnected[] = L"Connected to archive server AS1 on port 3030.";
const wchar_t kDisconnected[] = L"Disconnected from archive server AS1 on port 3030.";

// Reads the events written so far, in order, so comparing the whole list also catches an extra or
// repeated event.
Texts Events() { return vaultfixture::EventTexts("Information"); }

class ASConnectionTest : public testing::Test {
protected:
    void SetUp() override { g_Module.Init(); }

    // The thread is already running when this returns, so a test has to set its channel rules
    // first. The addresses are used exactly as given; the server's name is not added to them here.
    std::unique_ptr<ASConnection> Start(std::vector<CString> addresses, std::vector<GUID> vaults = {kVault1}) {
        auto connection = std::make_unique<ASConnection>(L"SQLHOST", L"AS1", std::move(addresses), 3030);
        connection->mvStart(vaults);
        return connection;
    }

    testsupport::TempRoot root_;
    FakeChannels channels_;
};

// The line feed ends each GUID instead of separating them, so the last one has it too, and no
// vaults give an empty text.
TEST_F(ASConnectionTest, TheVaultListIsOneLowerCaseGuidAndLineFeedPerVault) {
    EXPECT_EQ(ASConnection::mvFormatVaultList({}), CString());
    EXPECT_EQ(ASConnection::mvFormatVaultList({kVault1, kVault2}),
              CString(L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n11111111-2222-3333-4444-555555555555\n"));
}

TEST_F(ASConnectionTest, LogsOnOnceSendsTheVaultsAndStopsWithOneDisconnection) {
    auto connection = Start({L"10.0.0.5", L"AS1"});
    ASSERT_TRUE(Eventually([&] { return connection->mbIsConnected(); }));
    // The first address connects, so the second one, AS1, is never tried.
    EXPECT_EQ(channels_.Connects(), Texts({L"10.0.0.5"}));
    EXPECT_EQ(channels_.VaultLists(), Texts({L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n"}));
    // A stop while polling ends the thread after exactly one disconnection event.
    connection->mvStop(true);
    EXPECT_FALSE(connection->mbIsConnected());
    EXPECT_EQ(Events(), Texts({kConnected, kDisconnected}));
    // The thread has let go of its channel object by the time the waiting stop returns.
    EXPECT_EQ(channels_.Alive(), 0);
}

TEST_F(ASConnectionTest, AfterAFailureTheAddressThatWorkedIsTriedFirstThenTheListFromItsStart) {
    // The attempt number counts connects to all addresses together. A is attempt 1 and fails, B is
    // attempt 2 and succeeds, and everything after that fails.
    channels_.connect = [](const std::wstring& address, int attempt) {
        return address == L"B" && attempt == 2 ? S_OK : E_FAIL;
    };
    // The first log-on's poll fails, which makes the thread log on again.
    channels_.getCommand = [](int call) { return FakeChannels::Answer{call == 1 ? E_FAIL : ARCHIVELINK_E_NO_COMMAND}; };
    auto connection = Start({L"A", L"B", L"C"});
    // The thread keeps trying until it is stopped, so more than seven attempts may be recorded;
    // the list is cut to seven before it is compared.
    ASSERT_TRUE(Eventually([&] { return channels_.Connects().size() >= 7; }));
    connection->mvStop(true);
    Texts tried = channels_.Connects();
    tried.resize(7);
    // A and B are the first log-on. After the failed poll B is tried once on its own, then the
    // list runs A, B, C. The seventh attempt is A again: once B has failed, it no longer goes
    // first.
    EXPECT_EQ(tried, Texts({L"A", L"B", L"B", L"A", L"B", L"C", L"A"}));
    EXPECT_EQ(Events(), Texts({kConnected, kDisconnected}));
}

TEST_F(ASConnectionTest, AnUnreachableServerIsTriedAboutOnceASecondNotInABusyLoop) {
    channels_.connect = [](const std::wstring&, int) { return E_FAIL; };
    auto connection = Start({L"A", L"B"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    connection->mvStop(true);
    // Two rounds of two addresses a second, with room for a slow machine; a busy loop makes
    // thousands.
    EXPECT_LE(channels_.Connects().size(), 8u);
    // The lower bound shows that the thread really tried both addresses, so that a thread doing
    // nothing cannot pass the upper one.
    EXPECT_GE(channels_.Connects().size(), 2u);
    EXPECT_TRUE(Events().empty());
}

// The list is sent as part of a log-on, so a change needs a fresh channel object. The server was
// not lost, which is why no disconnection and no second connection event may appear.
TEST_F(ASConnectionTest, AChangedVaultListLogsOnAgainWithTheNewListAndNoEvent) {
    auto connection = Start({L"AS1"});
    ASSERT_TRUE(Eventually([&] { return channels_.VaultLists().size() == 1; }));
    connection->mvSetVaults({kVault1, kVault2});
    ASSERT_TRUE(Eventually([&] { return channels_.VaultLists().size() == 2; }));
    EXPECT_EQ(channels_.VaultLists()[1],
              L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n11111111-2222-3333-4444-555555555555\n");
    EXPECT_EQ(channels_.Created(), 2);
    EXPECT_EQ(Events(), Texts({kConnected}));
    connection->mvStop(true);
}

// Each failure costs a pause, the disconnection event when logged on, and a new log-on.
TEST_F(ASConnectionTest, FailuresOfAPollOrOfTheLinkObjectEndTheLogOnAndTheThreadGoesOn) {
    // The first creation or the first command fetch goes wrong as the case says, and everything
    // later succeeds. The events show whether a log-on had been reached before the failure.
    struct Case {
        const char* what;
        bool throwsOnFirstCreate;
        FakeChannels::Answer firstAnswer;
        Texts events;
    };
    static const std::string bytes = "x";
    const Case cases[] = {
        {"a null array with success", false, {S_OK, nullptr}, {kConnected, kDisconnected, kConnected}},
        {"a failed command fetch", false, {E_FAIL, nullptr}, {kConnected, kDisconnected, kConnected}},
        {"an allocation failure outside COM", true, {}, {kConnected}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own root and channels, hiding those of the fixture, so that events,
        // records and call counts start from nothing.
        testsupport::TempRoot root;
        g_Module.Init();
        FakeChannels channels;
        bool thrown = false;
        // Runs under the lock of FakeChannels, so a plain bool is enough. The exception leaves
        // before a channel exists, which means that no log-on happened and no disconnection may be
        // reported.
        channels.onCreate = [&] {
            if (c.throwsOnFirstCreate && !thrown) {
                thrown = true;
                throw std::bad_alloc();
            }
        };
        const FakeChannels::Answer first = c.firstAnswer;
        channels.getCommand = [first](int call) { return call == 1 ? first : FakeChannels::Answer{}; };
        auto connection = Start({L"AS1"});
        // A failed poll comes after a complete log-on, so the list is sent twice. A failed
        // creation comes before it, so the list is sent once, by the second try.
        ASSERT_TRUE(Eventually([&] { return channels.VaultLists().size() == (c.throwsOnFirstCreate ? 1u : 2u); }));
        ASSERT_TRUE(Eventually([&] { return Events().size() == c.events.size(); }));
        EXPECT_EQ(Events(), c.events);
        connection.reset();
    }
}

// The flag follows the link's own report while polling, but the events follow the log-ons:
// a link that reports itself down and then fails is still reported gone once.
TEST_F(ASConnectionTest, ALinkThatReportsItselfDownBeforeItFailsIsReportedGoneOnce) {
    // Written on the connection thread and read by the test, hence atomic. It proves that the link
    // was asked and said it was down, without which the two events would show nothing special.
    std::atomic<bool> reportedDown{false};
    channels_.isConnected = [&](int call) {
        if (call >= 3) reportedDown = true;
        return call >= 3 ? S_FALSE : S_OK;
    };
    // The first two polls find no command and the third fails, by which time the link has been
    // reporting itself down since its third status call.
    channels_.getCommand = [&](int call) {
        if (call == 3) return FakeChannels::Answer{E_FAIL};
        return FakeChannels::Answer{};
    };
    auto connection = Start({L"AS1"});
    ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events(), Texts({kConnected, kDisconnected}));
    EXPECT_TRUE(reportedDown);
    connection->mvStop(true);
}

TEST_F(ASConnectionTest, ACommandGetsAReplyInTheReplyLayout) {
    // The request is handed out once; later polls find no command, so exactly one reply is
    // expected.
    channels_.getCommand = [](int call) {
        return call == 1 ? FakeChannels::Answer{S_OK, &archivetest::kRefusedRequest} : FakeChannels::Answer{};
    };
    auto connection = Start({L"AS1"});
    ASSERT_TRUE(Eventually([&] { return channels_.Replies().size() == 1; }));
    connection->mvStop(true);
    EXPECT_TRUE(archivetest::IsFailureReply(channels_.Replies()[0]));
}

// With an empty list there is nothing to connect to, so no channel object is made, and a waiting
// stop still returns.
TEST_F(ASConnectionTest, NoAddressesMeansNoThreadWork) {
    auto connection = Start({});
    connection->mvStop(true);
    EXPECT_EQ(channels_.Created(), 0);
}

// Whoever drops the last reference to a connection on its own thread (a command that held its
// set) must not make the thread wait for itself or leave it a destroyed state.
TEST_F(ASConnectionTest, AConnectionReleasedOnItsOwnThreadEndsThatThreadCleanly) {
    std::shared_ptr<ASConnection> held = std::make_shared<ASConnection>(L"SQLHOST", L"AS1", std::vector<CString>{L"AS1"},
                                                                        3030);
    std::atomic<bool> released{false};
    // The second poll drops the only reference, so the destructor runs on the connection's own
    // thread, inside a call that thread is making. The flag is set after the destructor has
    // returned, which shows that it did not wait for itself.
    channels_.getCommand = [&](int call) {
        if (call == 2) {
            held.reset();
            released = true;
        }
        return FakeChannels::Answer{};
    };
    held->mvStart({kVault1});
    ASSERT_TRUE(Eventually([&] { return released.load(); }));
    // No connection object is left to stop or ask, so the end of the thread is seen from its
    // effects: the channel is released and the disconnection is reported.
    ASSERT_TRUE(Eventually([&] { return channels_.Alive() == 0 && Events().size() == 2; }));
    EXPECT_EQ(Events(), Texts({kConnected, kDisconnected}));
}

}  // namespace
