// The connection threads over the real link stand-in, against test archive servers on
// loopback.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/service/service_module.h"
#include "tests/dbserver/archive/fake_channel.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"

namespace {

using archivetest::Eventually;
using testpeers::ArchiveServerPeer;
using testpeers::LinkExchange;
using Texts = std::vector<std::wstring>;

const GUID kVault = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

ArchiveServerRecord Record(const std::wstring& name, LONG port) {
    // The records differ only in name and port: each points to loopback and carries the same
    // vault.
    ArchiveServerRecord record;
    record.name = name.c_str();
    record.port = port;
    record.vaultGuid = kVault;
    record.addresses = {L"127.0.0.1"};
    return record;
}

// The list grows over a test and is not cleared between checks, so the tests compare the whole
// history and notice extra events as well.
Texts Events() { return vaultfixture::EventTexts("Information"); }

struct Server {
    ArchiveServerPeer peer;
    // The exchange is shared: the peer uses it to serve the link while the test steers it and
    // reads what arrived.
    std::shared_ptr<LinkExchange> link = std::make_shared<LinkExchange>();
    Server() { peer.AddExchange(link); }
};

class ArchiveLinkTest : public testing::Test {
protected:
    void SetUp() override { g_Module.Init(); }
    testsupport::TempRoot root_;
    // Declared after root_, so it is set up when the temporary root exists and is torn down before
    // the root goes.
    testsupport::RegisteredServers servers_{{testsupport::ArchiveLinkServerFile()}};
};

TEST_F(ArchiveLinkTest, AServerThatGoesAwayAndComesBackIsReportedOnceEachWay) {
    Server server;
    // The port is read once and used in both texts, so the peer has to come back on the same port
    // for the later events to match.
    const LONG port = server.peer.Port();
    const std::wstring connected = L"Connected to archive server AS1 on port " + std::to_wstring(port) + L".";
    const std::wstring disconnected = L"Disconnected from archive server AS1 on port " + std::to_wstring(port) + L".";
    {
        // The inner block decides when the set is destroyed, so the events of its shutdown can be
        // checked after it.
        ArchiveServerConnections set(L"SQLHOST");
        set.mvAddServer(Record(L"AS1", port));
        set.mvSyncConnections();
        ASSERT_TRUE(server.link->WaitForVaultLists(1));
        // The vault's GUID is sent as lower-case text without braces, ended by a newline.
        EXPECT_EQ(server.link->VaultLists(), Texts({L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n"}));
        // The server may have the vault list before the set marks the connection as up, so the
        // state is waited for and not read once.
        ASSERT_TRUE(Eventually([&] { return set.mbIsServerConnected(L"AS1"); }));
        EXPECT_EQ(Events(), Texts({connected}));

        // A command blob gets a reply of the reply layout: result, message, nothing more on
        // a failure.
        server.link->QueueCommand("c1", archivetest::kRefusedRequest);
        ASSERT_TRUE(server.link->WaitForReplies(1));
        // The assertion before this makes sure that a reply exists before the first one is read.
        EXPECT_TRUE(archivetest::IsFailureReply(server.link->Replies()[0].bytes));

        server.peer.GoAway();
        ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
        // While it is away the thread keeps trying, quietly.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // Still two events after several seconds away: failed attempts to reconnect are not
        // reported.
        EXPECT_EQ(Events(), Texts({connected, disconnected}));
        EXPECT_FALSE(set.mbIsServerConnected(L"AS1"));

        ASSERT_TRUE(server.peer.ComeBack());
        // The exchange counts from its creation, so the first connection is number 1 and the
        // return is number 2. The same holds for the vault lists.
        ASSERT_TRUE(server.link->WaitForLogOns(2));
        ASSERT_TRUE(Eventually([&] { return Events().size() == 3; }));
        // Polling again (a stop before the vault list is taken writes no event).
        ASSERT_TRUE(server.link->WaitForVaultLists(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Destroying the set stops its thread while it polls.
    EXPECT_EQ(Events(), Texts({connected, disconnected, connected, disconnected}));
}

TEST_F(ArchiveLinkTest, TwentyLoggedOnServersSomeStalledStopWithinTheStopBudget) {
    constexpr int kServers = 20;
    // The servers are declared before the set, so the set and its threads go first even when an
    // ASSERT leaves the test early.
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < kServers; ++i) servers.push_back(std::make_unique<Server>());
    auto set = std::make_unique<ArchiveServerConnections>(L"SQLHOST");
    for (int i = 0; i < kServers; ++i)
        set->mvAddServer(Record(L"as" + std::to_wstring(i), servers[i]->peer.Port()));
    set->mvSyncConnections();
    for (auto& server : servers) ASSERT_TRUE(server->link->WaitForLogOns(1));
    // Each server must have reported its connection before the stop, or the count of twenty
    // disconnections at the end could not be relied on.
    ASSERT_TRUE(Eventually([&] { return Events().size() == kServers; }));
    // Five stop answering in the middle of a command request.
    for (int i = 0; i < 5; ++i) servers[i]->link->SetCommands(LinkExchange::Commands::kStall);
    // The pause gives the five threads time to send a command request and be left waiting for its
    // answer, so the stop meets them in the middle of a call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const auto start = std::chrono::steady_clock::now();
    // Destroying the set ends its threads before it returns, so the time taken here is the time of
    // the whole stop.
    set.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(50));
    Texts events = Events();
    // rfind with position 0 matches only at the start of the text. Twenty matches mean that the
    // five stalled connections also reported their end.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::wstring& e) { return e.rfind(L"Disconnected", 0) == 0; }),
              kServers);
}

// A server that drips its command or stalls its answer keeps its thread inside the link; the
// release of a dropped server and the stop of the set abort that exchange, so the threads end
// within the stop's bound instead of after the link's own time-outs.
TEST_F(ArchiveLinkTest, ADroppedOrStoppedServerThatDripsOrStallsEndsItsThreadWithinTheBound) {
    Server dripping, stalled;
    auto set = std::make_unique<ArchiveServerConnections>(L"SQLHOST");
    set->mvAddServer(Record(L"AS1", dripping.peer.Port()));
    set->mvAddServer(Record(L"AS2", stalled.peer.Port()));
    set->mvSyncConnections();
    ASSERT_TRUE(dripping.link->WaitForLogOns(1));
    ASSERT_TRUE(stalled.link->WaitForLogOns(1));
    std::shared_ptr<ASConnection> as1 = set->moGetConnections()[0];
    std::shared_ptr<ASConnection> as2 = set->moGetConnections()[1];
    ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
    dripping.link->SetCommands(LinkExchange::Commands::kDrip);
    stalled.link->SetCommands(LinkExchange::Commands::kStall);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    set->mvClearServers();
    set->mvAddServer(Record(L"AS2", stalled.peer.Port()));
    set->mvSyncConnections();
    EXPECT_TRUE(as1->mbWaitForEnd(0));
    EXPECT_TRUE(as2->mbIsConnected());
    set.reset();
    EXPECT_TRUE(as2->mbWaitForEnd(0));
    Texts events = Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::wstring& e) { return e.rfind(L"Disconnected", 0) == 0; }),
              2);
}

}  // namespace
