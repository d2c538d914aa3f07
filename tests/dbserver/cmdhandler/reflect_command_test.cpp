// Command 5: a reflected command reaches the vault's other archive servers once each, through
// their reflectors, and never its origin, which is always the server of the link; a link may
// reflect only within the vaults it serves.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/cmdhandler/db_cmd_handler.h"
#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/reflection/reflected_cmd.h"
#include "foundation/util/guid_to_string.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "tests/dbserver/cmdhandler/wire.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/support/temp_root.h"

namespace {

using wire::I32;
using wire::Reply;

constexpr GUID kVault = {0x1234ABCD, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kUnindexedVault = {0x99999999, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// Indexed, with the target as its server, but not a vault of the link.
constexpr GUID kOtherVault = {0x77777777, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// The connection sets are looked up by this full text. SQLHOST without the instance is another key
// and finds no set.
constexpr wchar_t kSqlServer[] = L"SQLHOST\\INST1";

// Builds the whole request: version 1, command 5, then the stored form of the reflected command,
// which therefore starts at byte 8.
std::string Command5(const GUID& vault, const wchar_t* origin, LONG operation = 3) {
    ReflectedCmd command;
    command.operation = operation;
    command.vaultGuid = vault;
    command.originServer = origin;
    Blob stored;
    command.mvWriteStoredForm(stored);
    return I32(1) + I32(5) + std::string(reinterpret_cast<const char*>(stored.data), stored.size);
}

ArchiveServerRecord Record(const wchar_t* name, LONG port, const GUID& vault = kVault) {
    ArchiveServerRecord record;
    record.name = name;
    record.port = port;
    record.vaultGuid = vault;
    return record;
}

class ReflectCommandTest : public ::testing::Test {
protected:
    ReflectCommandTest() {
        auto set = ArchiveServerConnectionsHolder::moGetConnection(kSqlServer);
        set->mvIndexVaultServer(Record(L"AS1.invalid", 3030));
        // The target moved here from a higher port: the newest port is the one to use.
        set->mvIndexVaultServer(Record(L"127.0.0.1", 65535));
        set->mvIndexVaultServer(Record(L"127.0.0.1", target_.Port()));
        set->mvIndexVaultServer(Record(L"127.0.0.1", target_.Port(), kOtherVault));
        reflectorsBefore_ = ASCommandReflectors::moProcessMap().muiCount();
    }
    ~ReflectCommandTest() override {
        ASCommandReflectors::moProcessMap().mvSetMaxReflectors(kMaxCommandReflectors);
        ASCommandReflectors::mbShutdown();
        ArchiveServerConnectionsHolder::mvClear();
    }

    // The handler of a log-on of AS1, which serves kVault and kUnindexedVault.
    std::string Run(const std::string& request, const wchar_t* sqlServer = kSqlServer) {
        DbCmdHandler handler{CString(sqlServer), link_};
        return wire::Run(handler, request);
    }

    // No file of the reflector folder is a reflector's ("RflctCmd.*"): nothing waits on disk.
    void ExpectNoStackFiles() {
        const std::filesystem::path folder(
            platform::ToUtf8(ASCommandReflectors::moGetReflector(L"127.0.0.1", target_.Port())->moFolder().GetString()));
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind("RflctCmd.", 0), std::string::npos) << entry.path();
    }

    const CommandLink link_{L"AS1.invalid", GuidToString(kVault) + L"\n" + GuidToString(kUnindexedVault) + L"\n"};

    testsupport::TempRoot root_;
    testpeers::ArchiveServerPeer target_;
    size_t reflectorsBefore_ = 0;  // the process's map outlives a case when cases share a process
};

TEST_F(ReflectCommandTest, TheOtherServerOfTheVaultGetsTheCommandOnceAndTheOriginNone) {
    // The origin is written in another case than its record and must still be recognised and left
    // out.
    EXPECT_EQ(Run(Command5(kVault, L"as1.INVALID")), Reply(0, L""));
    ASSERT_TRUE(target_.WaitForFrames(1));
    EXPECT_EQ(target_.Frames()[0].Operation(), 3);
    EXPECT_EQ(ASCommandReflectors::moProcessMap().muiCount(), reflectorsBefore_ + 1);  // no reflector for the origin
    // Gives a second, unwanted delivery time to arrive before the frames are counted again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(target_.Frames().size(), 1u);
}

TEST_F(ReflectCommandTest, TheOriginIsTheServerOfTheLinkWhateverTheRequestNames) {
    // Naming the target as the origin does not keep it from the command, and the link's own
    // server (a target if another name were taken as the origin) gets no reflector.
    EXPECT_EQ(Run(Command5(kVault, L"127.0.0.1")), Reply(0, L""));
    ASSERT_TRUE(target_.WaitForFrames(1));
    EXPECT_EQ(ASCommandReflectors::moProcessMap().muiCount(), reflectorsBefore_ + 1);
}

TEST_F(ReflectCommandTest, AVaultTheLinkDoesNotServeIsRefusedAndNothingIsQueued) {
    const std::string refused = Reply(0x80070005, L"The archive server does not serve the vault of the reflected command.");
    EXPECT_EQ(Run(Command5(kOtherVault, L"AS1.invalid")), refused);
    // Nor through a handler that has no link at all.
    DbCmdHandler unlinked{CString(kSqlServer)};
    EXPECT_EQ(wire::Run(unlinked, Command5(kVault, L"AS1.invalid")), refused);
    EXPECT_EQ(ASCommandReflectors::moProcessMap().muiCount(), reflectorsBefore_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(target_.Frames().empty());
}

TEST_F(ReflectCommandTest, AVaultThatIsNotIndexedOrASetThatIsNotThereQueuesNothing) {
    EXPECT_EQ(Run(Command5(kUnindexedVault, L"AS1.invalid")), Reply(0, L""));
    EXPECT_EQ(Run(Command5(kVault, L"AS1.invalid"), L"SQLHOST"), Reply(0, L""));
    VaultServerSet servers;
    EXPECT_FALSE(ArchiveServerConnectionsHolder::mbFindVaultServers(L"SQLHOST", kVault, servers));
    EXPECT_EQ(ASCommandReflectors::moProcessMap().muiCount(), reflectorsBefore_);
}

TEST_F(ReflectCommandTest, AFailureForOneTargetTakesTheCommandBackFromTheOthersAndNoneGetsIt) {
    testpeers::ArchiveServerPeer second;
    ArchiveServerConnectionsHolder::moGetConnection(kSqlServer)->mvIndexVaultServer(Record(L"localhost", second.Port()));
    // "127.0.0.1" is queued first; the disk is full when "localhost"'s stack is written.
    platform::SetAtomicWriteFaultForTesting([](platform::AtomicWriteStep step, const std::string& target) {
        return step == platform::AtomicWriteStep::kWrite && target.find("RflctCmd.localhost.ncmd") != std::string::npos
                   ? ENOSPC
                   : 0;
    });
    EXPECT_EQ(Run(Command5(kVault, L"AS1.invalid", 3)), Reply(0x80070070, L"Failed to write to commandstack!"));
    platform::SetAtomicWriteFaultForTesting(nullptr);
    ExpectNoStackFiles();

    // With room on the disk again the next command reaches both, and the refused one neither.
    EXPECT_EQ(Run(Command5(kVault, L"AS1.invalid", 4)), Reply(0, L""));
    ASSERT_TRUE(target_.WaitForFrames(1));
    ASSERT_TRUE(second.WaitForFrames(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const testpeers::ArchiveServerPeer* peer : {&target_, &second}) {
        ASSERT_EQ(peer->Frames().size(), 1u);
        EXPECT_EQ(peer->Frames()[0].Operation(), 4);
    }
}

TEST_F(ReflectCommandTest, ATargetPastTheReflectorBoundRefusesTheCommandForAllAndTheOthersStillGetTheirs) {
    ASCommandReflectors& map = ASCommandReflectors::moProcessMap();
    map.mvSetMaxReflectors(reflectorsBefore_ + 1);
    EXPECT_EQ(Run(Command5(kVault, L"AS1.invalid", 3)), Reply(0, L""));
    ASSERT_TRUE(target_.WaitForFrames(1));

    // A second target has no place: the target that has one does not get the command either.
    testpeers::ArchiveServerPeer second;
    ArchiveServerConnectionsHolder::moGetConnection(kSqlServer)->mvIndexVaultServer(Record(L"localhost", second.Port()));
    const std::wstring text = L"At most " + std::to_wstring(reflectorsBefore_ + 1) +
                              L" archive servers have a command reflector at once: none is made for localhost.";
    EXPECT_EQ(Run(Command5(kVault, L"AS1.invalid", 4)), Reply(0x8007009B, text.c_str()));
    EXPECT_EQ(map.muiCount(), reflectorsBefore_ + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(target_.Frames().size(), 1u);
    ExpectNoStackFiles();

    // With a place again the next command reaches both.
    map.mvSetMaxReflectors(kMaxCommandReflectors);
    EXPECT_EQ(Run(Command5(kVault, L"AS1.invalid", 5)), Reply(0, L""));
    ASSERT_TRUE(target_.WaitForFrames(2));
    ASSERT_TRUE(second.WaitForFrames(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(target_.Frames()[1].Operation(), 5);
    ASSERT_EQ(second.Frames().size(), 1u);
    EXPECT_EQ(second.Frames()[0].Operation(), 5);
    EXPECT_EQ(target_.Frames().size(), 2u);
}

TEST_F(ReflectCommandTest, ACommandThatDoesNotParseIsRefused) {
    std::string request = Command5(kVault, L"AS1.invalid");
    request[8] = 3;  // the header's version
    EXPECT_EQ(Run(request), Reply(wire::kInvalidArg, wire::kInvalidArguments));
    // Leaves the 8 header bytes and 32 bytes of the stored form. A stored form cut short gets the
    // out-of-memory reply, unlike the wrong version above.
    EXPECT_EQ(Run(Command5(kVault, L"AS1.invalid").substr(0, 40)),
              Reply(0x8007000E, wire::kOutOfMemory));
    EXPECT_EQ(ASCommandReflectors::moProcessMap().muiCount(), reflectorsBefore_);
}

}  // namespace
