// The archive-server check against real vault databases: in process through the main mail
// thread's place, and through the whole service as a plain process.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/archive/archive_servers_place.h"
#include "dbserver/roster/vault_cycle_parts.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/mail_settings.h"
#include "foundation/registry/registry.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/dbserver/archive/fake_channel.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/peers/archive_server/notification_exchange.h"
#include "tests/support/child_process.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using archivetest::Eventually;
using vaultfixture::MasterDatabase;
using vaultfixture::VaultDatabase;
using Texts = std::vector<std::wstring>;

// Path of the service executable, fixed at compile time by a macro. StartService runs this one
// program both to register the service and to be the service.
const std::string kProgram = TESMIRA_DBSERVER_EXE;
constexpr wchar_t kSecretName[] = L"TesmiraSqlLogin";
// The bytes differ from field to field, so the text expected at log-on,
// 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9, would show a swapped field or a wrong byte order.
const GUID kVault1 = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
const GUID kVault2 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

std::string ReadFile(const std::string& path) { return testsupport::ReadWholeTextFile(path); }

// Counts matches that do not overlap: the search goes on behind the last match, so "aa" is found
// twice in "aaaa". `part` must not be empty, since its length is what moves the search forward.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Runs one check in this process, with fake channels in place of real links. Two vaults name the
// same server and a third cannot be read, so the test sees both how rows are merged and how a
// failing vault is set apart.
TEST(ArchiveCheck, ServersAreCollectedFromEveryRunnableVaultAndAFailingOneIsPaused) {
    testsupport::TempRoot root;
    vaultfixture::UseMariaDbDialect();
    g_Module.Init();
    archivetest::FakeChannels channels;
    // No link can be made, so the check has to leave the server unconnected and report that once.
    channels.connect = [](const std::wstring&, int) { return E_FAIL; };
    MasterDatabase master;
    VaultDatabase first(L"arca"), second(L"arcb"), failing(L"arcc");
    // This row and the next name one server in two spellings and with two ports. They must end up
    // as a single entry that keeps port 3030 and drops 3031.
    first.AddArchiveServer(L"AS1", 3030, &kVault1, L"10.0.0.5");
    second.AddArchiveServer(L"as1", 3031, &kVault2, L"");
    failing.AddArchiveServer(L"AS2", 3030, &kVault1, L"10.0.0.6");
    // AS2 is known from this vault alone, so it must be missing from the collected set once the
    // procedure fails.
    failing.FailProcedure(L"Arc_GetAllServers");
    for (const VaultDatabase* vault : {&first, &second, &failing}) master.AddVault(vault->name());

    const auto& server = testsupport::MariaDbServer::Get();
    VaultCycleParts vault = MakeVaultCycleParts();
    ASSERT_TRUE(vault.sql->mbVerfiyConnect(server.server().c_str(), server.user().c_str(), server.password().c_str(),
                                           nullptr));
    // The roster has to be read before the check, because the check walks the vaults that the
    // roster holds.
    vault.roster->mvRefresh(*vault.sql);
    ArchiveServersPlace place(vault.sql, vault.roster);
    place.mvAttach(server.server().c_str());
    place.mvCheckServers();

    const auto& set = *place.moGetSet();
    ASSERT_EQ(set.moGetServers().size(), 1u);
    const ArchiveServerEntry& entry = set.moGetServers().begin()->second;
    EXPECT_EQ(entry.port, 3030);
    // Addresses compare with case, so the second database's spelling of the name is one more.
    EXPECT_EQ(entry.addresses, std::vector<CString>({L"10.0.0.5", L"AS1", L"as1"}));
    EXPECT_EQ(entry.vaults, std::vector<GUID>({kVault1, kVault2}));
    // The connection object exists although its connect failed; whether the server is connected is
    // asked separately.
    ASSERT_EQ(set.moGetConnections().size(), 1u);
    EXPECT_FALSE(place.mbIsServerConnected(L"AS1"));
    // Only the database whose procedure failed is marked in the roster.
    EXPECT_TRUE(vault.roster->moRoster().at(failing.name().c_str()).failed);
    const Texts events = vaultfixture::EventTexts("Information");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(L"Will try again"), std::wstring::npos);
    // The holder is emptied through a static call and is not tied to this test's scope, so it is
    // cleared while the fake channels still exist.
    ArchiveServerConnectionsHolder::mvClear();
}

// The service as a plain process, its output appended to a file.
testsupport::ChildProcess StartService(const std::string& output, const char* argument = nullptr) {
    // Appending lets the registration run and the later service run share one file, so a failed
    // assertion prints the output of both.
    return testsupport::ChildProcess::Appending(kProgram, output, argument);
}

// Registers the COM server `files`, the service's SQL login and the service, whose output is
// appended to `output`.
void RegisterService(const std::vector<std::string>& files, const std::string& output) {
    testsupport::RegisterComServers(files);
    vaultfixture::ConfigureServiceLogin(kSecretName, 1);
    testsupport::ChildProcess registration = StartService(output, "-RegServer");
    // A fatal assertion leaves only this function. The callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with an unregistered service.
    ASSERT_EQ(registration.Wait(), 0) << ReadFile(output);
}

// Follows one link through its life: log-on, a command and its reply, loss of the server, and a
// second log-on. The peer's exchange shows what went over the link, and the output file shows what
// the service reported.
TEST(ArchiveCheck, TheServiceLogsOnToTheVaultsArchiveServerAndReportsItGoingAndComing) {
    testsupport::TempRoot root;
    const std::string output = root.path() + "/service.out";
    ASSERT_NO_FATAL_FAILURE(RegisterService({testsupport::ArchiveLinkServerFile()}, output));

    testpeers::ArchiveServerPeer peer;
    auto link = std::make_shared<testpeers::LinkExchange>();
    // The peer and the test share the exchange, so the test can read what arrived and queue
    // commands while the peer is serving.
    peer.AddExchange(link);
    MasterDatabase master;
    VaultDatabase vault(L"archived");
    vault.AddArchiveServer(L"AS1", peer.Port(), &kVault1, L"127.0.0.1");
    master.AddVault(vault.name());
    const std::string port = std::to_string(peer.Port());
    const std::string connected = "Connected to archive server AS1 on port " + port + ".";
    const std::string disconnected = "Disconnected from archive server AS1 on port " + port + ".";

    testsupport::ChildProcess service = StartService(output);
    // The vault list arrives after the log-on, so waiting for it also waits for the service to
    // start and read the databases.
    ASSERT_TRUE(link->WaitForVaultLists(1, 60)) << ReadFile(output);
    EXPECT_EQ(link->VaultLists(), Texts({L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n"}));
    // The server side sends this request and the service answers it, which shows that the link
    // also carries commands towards the service.
    link->QueueCommand("first", archivetest::kRefusedRequest);
    ASSERT_TRUE(link->WaitForReplies(1, 30)) << ReadFile(output);
    EXPECT_TRUE(archivetest::IsFailureReply(link->Replies()[0].bytes));
    // Further checks every second change nothing: one log-on, one event.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(link->LogOns(), 1);
    EXPECT_EQ(Count(ReadFile(output), connected), 1u) << ReadFile(output);

    peer.GoAway();
    ASSERT_TRUE(Eventually([&] { return Count(ReadFile(output), disconnected) == 1; }, 30)) << ReadFile(output);
    // Leaves time for several checks while the server is away. The count of disconnect events at
    // the end shows that they added no further report.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(peer.ComeBack());
    ASSERT_TRUE(link->WaitForLogOns(2, 30)) << ReadFile(output);
    // The peer sees the log-on before the event need be in the file, so the text is polled for and
    // not read once.
    ASSERT_TRUE(Eventually([&] { return Count(ReadFile(output), connected) == 2; }, 30)) << ReadFile(output);
    EXPECT_EQ(Count(ReadFile(output), disconnected), 1u) << ReadFile(output);
    EXPECT_EQ(service.Stop(SIGTERM), 0) << ReadFile(output);
}

// With its archive server dripping a command, stalling its answer, or stalling as the receiver
// of a broadcast event, the service still stops within 10 s of SIGTERM.
TEST(ArchiveCheck, TheServiceStopsWithinTenSecondsWhileItsArchiveServerDripsOrStalls) {
    // The value is printed by SCOPED_TRACE as a number: 0 is the dripping link, 1 the stalled
    // link, 2 the stalled receiver.
    enum class Stall { kLinkDrips, kLinkStalls, kReceiverStalls };
    // Each round has its own registry root, peer, databases and service process, so nothing left
    // from one stall reaches the next.
    for (Stall stall : {Stall::kLinkDrips, Stall::kLinkStalls, Stall::kReceiverStalls}) {
        SCOPED_TRACE(static_cast<int>(stall));
        testsupport::TempRoot root;
        const std::string output = root.path() + "/service.out";
        ASSERT_NO_FATAL_FAILURE(
            RegisterService({testsupport::ArchiveLinkServerFile(), testsupport::HarklineFile()}, output));
        testpeers::ArchiveServerPeer peer;
        auto link = std::make_shared<testpeers::LinkExchange>();
        auto notifications = std::make_shared<testpeers::NotificationExchange>();
        peer.AddExchange(link);
        peer.AddExchange(notifications);
        // Scripted in all three rounds but used only in the last, the one that adds a broadcast
        // event. Twenty entries make repeated tries stall as well.
        notifications->Script(std::vector<testpeers::NotificationExchange::Answer>(
            20, {0, 0, testpeers::NotificationExchange::Then::kStallAtFrame}));
        MasterDatabase master;
        VaultDatabase vault(L"stalling");
        // The archive row and the broadcast row carry the same name, because events go only to
        // servers whose link is logged on under that name.
        vault.AddArchiveServer(L"127.0.0.1", peer.Port(), &kVault1, L"127.0.0.1");
        vault.AddBroadcastServer(L"127.0.0.1", peer.Port(), L"V");
        master.AddVault(vault.name());

        testsupport::ChildProcess service = StartService(output);
        ASSERT_TRUE(link->WaitForVaultLists(1, 60)) << ReadFile(output);
        if (stall == Stall::kReceiverStalls) {
            // Handed out once, so only after the link is logged on.
            ASSERT_TRUE(Eventually([&] { return Count(ReadFile(output), "Connected to archive server") == 1; }, 30));
            vault.AddBroadcastEvent(1, 1, 0);  // new mail
            // Waits until the notification has reached the peer, so that the signal falls into a
            // delivery that is under way.
            ASSERT_TRUE(notifications->WaitForExchanges(1)) << ReadFile(output);
        } else {
            // Switched only after the vault list has arrived; otherwise the log-on itself might
            // not get through.
            link->SetCommands(stall == Stall::kLinkDrips ? testpeers::LinkExchange::Commands::kDrip
                                                         : testpeers::LinkExchange::Commands::kStall);
            // Gives the link time to be inside a dripping or stalled exchange when the signal
            // comes.
            std::this_thread::sleep_for(2500ms);
        }
        // The exit code must be 0 within the limit, so a service that has to be ended by force
        // fails the test.
        EXPECT_EQ(service.Stop(SIGTERM, 10s), 0) << ReadFile(output);
    }
}

}  // namespace
