// Command reflection through the whole service: TesmiraDbServer runs as a plain process,
// checking its archive servers every second, against a master database and one vault served
// by two test archive servers on loopback. The first ("localhost") sends a command 5 over its
// link; the service's reflector for the second ("127.0.0.1") delivers the header to it.
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dbserver/reflection/reflected_cmd.h"
#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/peers/archive_server/reflection_exchange.h"
#include "tests/support/com_servers.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = TESMIRA_DBSERVER_EXE;
constexpr wchar_t kSecretName[] = L"TesmiraSqlLogin";
constexpr GUID kVault = {0x5EC0FFEE, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};
constexpr GUID kOtherVault = {0x0DDBA11, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};

std::string I32(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

using testsupport::Eventually;

std::string ReadFile(const std::string& path) { return testsupport::ReadWholeTextFile(path); }

// The service as a plain process, its output appended to a file.
testsupport::ChildProcess StartService(const std::string& output, const char* argument = nullptr) {
    return testsupport::ChildProcess::Appending(kProgram, output, argument);
}

// A test archive server with the link's exchanges and the reflection mode.
struct ArchiveServer {
    ArchiveServer() {
        peer.AddExchange(link);
        peer.AddExchange(reflection);
    }
    std::shared_ptr<testpeers::LinkExchange> link = std::make_shared<testpeers::LinkExchange>();
    std::shared_ptr<testpeers::ReflectionExchange> reflection = std::make_shared<testpeers::ReflectionExchange>();
    testpeers::ArchiveServerPeer peer;
};

class ReflectionServiceTest : public ::testing::Test {
protected:
    ReflectionServiceTest() {
        vaultfixture::ConfigureServiceLogin(kSecretName, 1);
        master_.AddVault(vault_.name());
        vault_.AddArchiveServer(L"localhost", origin_.peer.Port(), &kVault, L"127.0.0.1");
        vault_.AddArchiveServer(L"127.0.0.1", target_.peer.Port(), &kVault, L"127.0.0.1");
        output_ = root_.path() + "/service.out";
        testsupport::ChildProcess registration = StartService(output_, "-RegServer");
        EXPECT_EQ(registration.Wait(), 0);
    }

    // Command 5 from "localhost": an Op_Delete of `fileId`, for the vault's other servers.
    std::shared_ptr<ReflectedCmd> SendCommand5(LONG fileId, const GUID& vault = kVault) {
        auto command = std::make_shared<ReflectedCmd>();
        command->mvSetDelete(L"vault", fileId, 0);
        command->vaultGuid = vault;
        command->originServer = L"localhost";
        Blob stored;
        command->mvWriteStoredForm(stored);
        origin_.link->QueueCommand("reflect-" + std::to_string(fileId),
                                   I32(1) + I32(5) + std::string(reinterpret_cast<const char*>(stored.data), stored.size));
        return command;
    }

    static std::string Framed(const CHeader& header) {
        Blob body;
        header.mvWriteToBlob(body);
        return std::string(reinterpret_cast<const char*>(&header.id), 16) + I32(-1) +
               I32(static_cast<int32_t>(body.size)) + std::string(reinterpret_cast<const char*>(body.data), body.size);
    }

    fs::path StackFolder() const {
        return fs::path(root_.path()) / "users" / std::to_string(geteuid()) / "AppData/Local/VELTRANO/VELTRANO VLT/RfCmds";
    }

    testsupport::TempRoot root_;
    // The service reaches its archive servers through the registered link server.
    testsupport::RegisteredServers servers_{{testsupport::ArchiveLinkServerFile()}};
    vaultfixture::MasterDatabase master_;
    vaultfixture::VaultDatabase vault_{L"reflect"};
    ArchiveServer origin_;
    ArchiveServer target_;
    std::string output_;
};

}  // namespace

TEST_F(ReflectionServiceTest, ACommandFiveReachesTheOtherServerOfTheVaultAndNotItsOrigin) {
    testsupport::ChildProcess service = StartService(output_);
    auto command = SendCommand5(4711);
    ASSERT_TRUE(target_.reflection->WaitForHeaders(1, 60)) << ReadFile(output_);
    ASSERT_TRUE(origin_.link->WaitForReplies(1, 30));
    EXPECT_EQ(origin_.link->Replies()[0].bytes, I32(0) + I32(0));  // S_OK, no message
    EXPECT_EQ(target_.reflection->Headers()[0], Framed(*command));
    EXPECT_TRUE(origin_.reflection->Headers().empty());
    ASSERT_TRUE(Eventually([&] { return fs::is_directory(StackFolder()) && fs::is_empty(StackFolder()); }, 30s));
    EXPECT_EQ(service.Stop(SIGTERM, 30s), 0) << ReadFile(output_);
}

TEST_F(ReflectionServiceTest, AServerCannotReflectIntoAVaultItDoesNotServe) {
    // A second vault, served by the target alone.
    vaultfixture::VaultDatabase other{L"reflect2"};
    master_.AddVault(other.name());
    other.AddArchiveServer(L"127.0.0.1", target_.peer.Port(), &kOtherVault, L"127.0.0.1");
    testsupport::ChildProcess service = StartService(output_);
    SendCommand5(1, kOtherVault);
    auto allowed = SendCommand5(2);
    ASSERT_TRUE(origin_.link->WaitForReplies(2, 60)) << ReadFile(output_);
    const std::wstring refusal = L"The archive server does not serve the vault of the reflected command.";
    const std::string units = platform::ToUtf16LE(refusal);
    EXPECT_EQ(origin_.link->Replies()[0].bytes, I32(static_cast<int32_t>(0x80070005)) +
                                                     I32(static_cast<int32_t>(units.size())) + units);
    EXPECT_EQ(origin_.link->Replies()[1].bytes, I32(0) + I32(0));
    // Only the command of the origin's own vault arrives.
    ASSERT_TRUE(target_.reflection->WaitForHeaders(1, 60)) << ReadFile(output_);
    ASSERT_TRUE(Eventually([&] { return fs::is_empty(StackFolder()); }, 30s));
    EXPECT_EQ(service.Stop(SIGTERM, 30s), 0) << ReadFile(output_);
    ASSERT_EQ(target_.reflection->Headers().size(), 1u);
    EXPECT_EQ(target_.reflection->Headers()[0], Framed(*allowed));
}

TEST_F(ReflectionServiceTest, StoppingWhileTheTargetStallsOrAnswersBusyForEverEndsAtOnce) {
    for (const char* line : {"stall", "busy busy busy busy busy busy busy busy stall"}) {
        SCOPED_TRACE(line);
        testpeers::ReflectionExchange::Answer answer;
        ASSERT_TRUE(testpeers::ReflectionExchange::ParseLine(line, &answer));
        target_.reflection->SetScript({answer});
        const size_t before = target_.reflection->Headers().size();
        testsupport::ChildProcess service = StartService(output_);
        SendCommand5(static_cast<LONG>(before + 1));
        ASSERT_TRUE(target_.reflection->WaitForHeaders(before + 1, 60)) << ReadFile(output_);
        // Each status read waits 60 seconds, and the end of the process gives the workers 10
        // seconds: a stop that woke the worker ends well before either.
        EXPECT_EQ(service.Stop(SIGTERM, 8s), 0) << ReadFile(output_);
        // The command stays for the next start.
        EXPECT_TRUE(fs::exists(StackFolder() / "RflctCmd.127.0.0.1.qcmd"));
    }
}

TEST_F(ReflectionServiceTest, CommandsForAServerThatIsDownWaitOnDiskAcrossARestart) {
    target_.peer.GoAway();
    std::shared_ptr<ReflectedCmd> first, second;
    {
        testsupport::ChildProcess service = StartService(output_);
        first = SendCommand5(1);
        second = SendCommand5(2);
        ASSERT_TRUE(origin_.link->WaitForReplies(2, 60)) << ReadFile(output_);
        ASSERT_TRUE(Eventually([&] { return fs::exists(StackFolder() / "RflctCmd.127.0.0.1.qcmd"); }, 30s));
        EXPECT_EQ(service.Stop(SIGTERM, 30s), 0) << ReadFile(output_);
    }
    ASSERT_TRUE(target_.peer.ComeBack());
    // After a start the first walk comes one retry interval (a minute) later.
    testsupport::ChildProcess service = StartService(output_);
    ASSERT_TRUE(target_.reflection->WaitForHeaders(2, 120)) << ReadFile(output_);
    const auto headers = target_.reflection->Headers();
    EXPECT_EQ(headers[0], Framed(*first));
    EXPECT_EQ(headers[1], Framed(*second));
    ASSERT_TRUE(Eventually([&] { return fs::is_empty(StackFolder()); }, 30s));
    EXPECT_EQ(service.Stop(SIGTERM, 30s), 0) << ReadFile(output_);
}
