#include "dbserver/reflection/as_command_reflectors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/reflection/reflected_cmd.h"
#include "dbserver/reflection/reflector_folder.h"
#include "dbserver/service/service_module.h"
#include "platform/com/com_error.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sync/wait.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/raw_loopback_peer.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using testpeers::ArchiveServerPeer;

namespace {

// Statuses the peer answers with. kBusy and kPending make the reflector read on for another
// status, zero means success and kFail ends the attempt. The casts keep the bit patterns of values
// that do not fit a positive int32_t.
constexpr int32_t kBusy = static_cast<int32_t>(0x80040426u);
constexpr int32_t kPending = 0x00040400;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

// A file that is missing gives an empty string, so a comparison with expected contents fails
// instead of throwing.
std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the four bytes in the machine's own byte order, the form that the expected frames and
// stack files are built from.
std::string Int32(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Polls about every 10 ms for roughly ten seconds, then checks once more so that a change during
// the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Tests that send several commands give each its own file id. The command is shared because the
// test still reads it for the expected bytes after handing it to the reflector.
std::shared_ptr<ReflectedCmd> Command(LONG fileId, const wchar_t* origin = L"origin") {
    auto command = std::make_shared<ReflectedCmd>();
    command->mvSetDelete(L"vault", fileId, 0);
    command->originServer = origin;
    command->vaultGuid.Data1 = 0xABCD;
    return command;
}

// What the archive server must receive for the command: its framed header, nothing more.
std::string Frame(const CHeader& header) {
    // The frame is the 16-byte id, an int32 of -1, the body's size and then the body. The size has
    // to come from the written blob, so the body is produced first.
    Blob body;
    header.mvWriteToBlob(body);
    return std::string(reinterpret_cast<const char*>(&header.id), 16) + Int32(-1) + Int32(static_cast<int32_t>(body.size)) +
           std::string(reinterpret_cast<const char*>(body.data), body.size);
}

// The bytes a command has on disk, used both to prepare stack files and to check those the
// reflector wrote.
std::string StoredForm(const ReflectedCmd& command) {
    Blob stored;
    command.mvWriteStoredForm(stored);
    return std::string(reinterpret_cast<const char*>(stored.data), stored.size);
}

// Layout of a stack file: the number 1, the entry count, all sizes, then all entries. Entries of
// 60 and 80 bytes give 1, 2, 60, 80 and 140 bytes of data, 156 bytes in total. Sizes come before
// any data, so a reader knows every boundary in advance.
std::string StackFile(const std::vector<std::string>& entries) {
    std::string bytes = Int32(1) + Int32(static_cast<int32_t>(entries.size()));
    for (const auto& entry : entries) bytes += Int32(static_cast<int32_t>(entry.size()));
    for (const auto& entry : entries) bytes += entry;
    return bytes;
}

// A port on which nothing listens: connects to it are refused.
uint16_t RefusedPort() {
    // Opening a listener first yields a port number that was free a moment ago; closing it makes
    // connects fail at once instead of timing out.
    testpeers::RawLoopbackPeer closed;
    closed.CloseListener();
    return closed.port();
}

class ReflectorTest : public ::testing::Test {
protected:
    ReflectorTest() {
        g_Module.Init();
        folder_ = root_.path() + "/stacks";
        fs::create_directory(folder_);
    }

    std::unique_ptr<ASCommandReflectors> Map(DWORD retryMs = 100) {
        ReflectorSettings timings;
        timings.retryIntervalMs = retryMs;
        timings.ioTimeoutSeconds = 60;
        return Map(timings);
    }
    std::unique_ptr<ASCommandReflectors> Map(const ReflectorSettings& settings) {
        return std::make_unique<ASCommandReflectors>(CString(platform::FromUtf8(folder_).c_str()), settings);
    }
    fs::path File(const std::string& name) const { return fs::path(folder_) / name; }
    static std::string EventLog() { return FileBytes(platform::EventLogPath()); }

    testsupport::TempRoot root_;
    std::string folder_;
};

}  // namespace

TEST_F(ReflectorTest, DeliveredHeaderArrivesByteForByteAndLeavesTheStacks) {
    ArchiveServerPeer peer;
    auto map = Map();
    auto reflector = map->moGetOrMake(L"127.0.0.1", peer.Port());

    auto command = Command(42);
    command->carriedValue = 7;
    auto payload = std::make_shared<ReflectedCmd>();
    payload->operation = 14;
    payload->payload.assign({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    payload->payloadLength = 10;
    reflector->mvReflectCommand(command);
    reflector->mvReflectCommand(payload);

    ASSERT_TRUE(peer.WaitForFrames(2));
    // The peer has the frames before the reflector has handled the final status, so the file's
    // removal needs its own wait. An empty vector has no file.
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.127.0.0.1.qcmd")); }));
    EXPECT_EQ(peer.Received(), Frame(*command) + Frame(*payload));
    EXPECT_FALSE(fs::exists(File("RflctCmd.127.0.0.1.ncmd")));
    // Both commands went over one connection; a success does not close it.
    EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(ReflectorTest, StatusesDecideWhetherTheCommandIsDelivered) {
    struct Case {
        const char* what;
        std::vector<ArchiveServerPeer::Reply> replies;
        size_t frames;
        int connections;
        bool delivered;
    };
    // The outer list of replies has one entry per connection, the inner one the statuses sent on
    // it. In the first case busy, pending, busy and 0 answer a single frame, so waiting does not
    // resend. In the second, kFail on both connections uses up the two attempts of a walk and the
    // command is kept.
    const Case cases[] = {
        {"busy and pending are not final", {{{kBusy, kPending, kBusy, 0}}}, 1, 1, true},
        {"a failure reconnects and sends once more", {{{kFail}}, {{kFail}}}, 2, 2, false},
        {"a second try after a failure can deliver", {{{kFail}}, {{kBusy, 0}}}, 2, 2, true},
        {"a closed connection counts as a failure", {{{}, ArchiveServerPeer::Then::kClose}, {{0}}}, 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case that is not delivered leaves a stack file behind, which the next case's map
        // would load and send.
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        ArchiveServerPeer peer;
        peer.Script(c.replies);
        // One walk only: the retry interval is far beyond the test.
        auto map = Map(600000);
        auto command = Command(1);
        map->moGetOrMake(L"127.0.0.1", peer.Port())->mvReflectCommand(command);
        ASSERT_TRUE(peer.WaitForFrames(c.frames));
        if (c.delivered) {
            ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.127.0.0.1.qcmd")); }));
        } else {
            // Kept: the vector holds it once the second exchange is over (the move wrote it first).
            ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.127.0.0.1.ncmd")); }));
            EXPECT_EQ(FileBytes(File("RflctCmd.127.0.0.1.qcmd")), StackFile({StoredForm(*command)}));
        }
        // Once the worker has ended no further frame can arrive, so the exact counts below are
        // final.
        map->mbStopAll(INFINITE);
        EXPECT_EQ(peer.Frames().size(), c.frames);
        EXPECT_EQ(peer.Connections(), c.connections);
        // A second attempt carries the same id as the first.
        for (const auto& frame : peer.Frames()) EXPECT_EQ(frame.id, std::string(reinterpret_cast<const char*>(&command->id), 16));
    }
}

TEST_F(ReflectorTest, CommandsWaitForAnUnreachableServerAndGoOutInOrderOnceItIsThere) {
    // No walk by the retry interval within the test: the port change alone sends them.
    auto map = Map(600000);
    auto reflector = map->moGetOrMake(L"127.0.0.1", RefusedPort());
    auto first = Command(1);
    auto second = Command(2);
    reflector->mvReflectCommand(first);
    reflector->mvReflectCommand(second);
    const std::string both = StackFile({StoredForm(*first), StoredForm(*second)});
    // The vector's file is written before the queue's.
    ASSERT_TRUE(WaitUntil([&] {
        return FileBytes(File("RflctCmd.127.0.0.1.qcmd")) == both && !fs::exists(File("RflctCmd.127.0.0.1.ncmd"));
    }));

    // The server comes back on another port; the next request for it tells the reflector,
    // which follows at once.
    ArchiveServerPeer peer;
    EXPECT_EQ(map->moGetOrMake(L"127.0.0.1", peer.Port()), reflector);
    ASSERT_TRUE(peer.WaitForFrames(2));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.127.0.0.1.qcmd")); }));
    // A walk that was under way when the port changed may have sent the second before the
    // first: a command that fails does not hold up the ones after it.
    const std::string received = peer.Received();
    EXPECT_TRUE(received == Frame(*first) + Frame(*second) || received == Frame(*second) + Frame(*first));
}

TEST_F(ReflectorTest, CommandsLeftOnDiskAreDeliveredAfterARestartVectorFirst) {
    auto a = Command(1);
    auto b = Command(2);
    auto c = Command(3);
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the map exists.
        std::ofstream(File("RflctCmd.localhost.qcmd"), std::ios::binary) << StackFile({StoredForm(*a), StoredForm(*b)});
        std::ofstream(File("RflctCmd.localhost.ncmd"), std::ios::binary) << StackFile({StoredForm(*c)});
    }
    ArchiveServerPeer peer;
    auto map = Map(600000);
    // The next spelling of the server adopts the files of the one before.
    auto reflector = map->moGetOrMake(L"LocalHost", peer.Port());
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.localhost.ncmd")); }));
    // The queue is appended behind the vector, which keeps the older commands a and b ahead of c.
    EXPECT_EQ(FileBytes(File("RflctCmd.localhost.qcmd")), StackFile({StoredForm(*a), StoredForm(*b), StoredForm(*c)}));
    EXPECT_EQ(reflector->moFileBase(), CString(L"RflctCmd.localhost"));
    EXPECT_TRUE(peer.Frames().empty());  // the first walk waits for the retry interval ...

    auto d = Command(4);
    // The new command wakes the worker, and its walk takes the three stored commands along, oldest
    // first.
    reflector->mvReflectCommand(d);  // ... or a new command
    ASSERT_TRUE(peer.WaitForFrames(4));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.localhost.qcmd")); }));
    EXPECT_EQ(peer.Received(), Frame(*a) + Frame(*b) + Frame(*c) + Frame(*d));
    // The stacks stay under the spelling found on disk; a second file set would split the server's
    // commands.
    EXPECT_FALSE(fs::exists(File("RflctCmd.LocalHost.qcmd")));
}

TEST_F(ReflectorTest, AStoredCommandThatCannotBeReadIsSetAsideAndTheRestDelivered) {
    auto good = Command(5);
    std::string notVersion2 = StoredForm(*Command(6));
    notVersion2[0] = 1;
    const std::string cutShort = StoredForm(*Command(7)).substr(0, 60);
    // The stack file itself is well formed, so it loads. Only its first two entries fail when they
    // are turned into commands, one for its first byte and one for being cut at 60 bytes.
    std::ofstream(File("RflctCmd.127.0.0.1.qcmd"), std::ios::binary) << StackFile({notVersion2, cutShort, StoredForm(*good)});

    ArchiveServerPeer peer;
    auto map = Map(50);
    // No command is added here; the 50 ms retry interval alone starts the walk.
    map->moGetOrMake(L"127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.WaitForFrames(1));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.127.0.0.1.qcmd")); }));
    EXPECT_EQ(peer.Received(), Frame(*good));
    // Rejected entries are kept byte for byte, each behind its size, so none of their data is
    // lost.
    EXPECT_EQ(FileBytes(File("RflctCmd.127.0.0.1.bad")), Int32(static_cast<int32_t>(notVersion2.size())) + notVersion2 +
                                                       Int32(static_cast<int32_t>(cutShort.size())) + cutShort);
    EXPECT_NE(EventLog().find("could not be read"), std::string::npos);
}

TEST_F(ReflectorTest, AStackThatDoesNotLoadIsSetAsideAndTheReflectorStartsEmpty) {
    // The count promises five entries, but the file ends after the first size, so reading stops at
    // the end of the file. 0x80070026 is the HRESULT form of ERROR_HANDLE_EOF.
    const std::string damaged = Int32(1) + Int32(5) + Int32(3);
    std::ofstream(File("RflctCmd.127.0.0.1.qcmd"), std::ios::binary) << damaged;
    auto map = Map();
    auto reflector = map->moGetOrMake(L"127.0.0.1", RefusedPort());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        // The part after the prefix is not known in advance, so the folder is searched. No wait is
        // needed, because the stacks are loaded before moGetOrMake returns.
        if (entry.path().filename().string().rfind("RflctCmd.127.0.0.1.qcmd.corrupt.", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(FileBytes(aside[0]), damaged);
    const std::string log = EventLog();
    EXPECT_NE(log.find("RflctCmd.127.0.0.1.qcmd could not be read (Reached EOF when reading from commandstack!, 0x80070026)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(aside[0].filename().string()), std::string::npos);

    // The refused port keeps this command undelivered, so a new vector file proves that the
    // reflector still works after the damaged one was set aside.
    reflector->mvReflectCommand(Command(1));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(File("RflctCmd.127.0.0.1.qcmd")); }));
}

TEST_F(ReflectorTest, ANewReflectorThatCannotBeMadeRaisesAndIsAskedForAgain) {
    // A folder that is not one: its stacks can be neither read nor set aside.
    fs::remove_all(folder_);
    std::ofstream(folder_) << "not a folder";
    auto map = Map();
    try {
        map->moGetOrMake(L"127.0.0.1", 1);
        ADD_FAILURE() << "made";
    } catch (const _com_error& error) {
        EXPECT_EQ(error.Error(), E_OUTOFMEMORY);
        EXPECT_STREQ(static_cast<const wchar_t*>(error.Description()), L"Out of memory in ASCommandReflectors::moGetReflector");
    }
    // The failed reflector is not left in the map, so the next request for the server tries to
    // make it again.
    EXPECT_EQ(map->muiCount(), 0u);
}

TEST_F(ReflectorTest, HostileServerNamesKeepTheirFilesInsideTheFolder) {
    // 300 characters exceed the 255 that common file systems allow for one name.
    const std::wstring longName(300, L'n');
    struct Case {
        std::wstring server;
        std::wstring base;
    };
    const Case cases[] = {
        {L"server1", L"RflctCmd.server1"},
        {L"../x", L"RflctCmd...%2Fx"},
        {L"a/b", L"RflctCmd.a%2Fb"},
        {L"a\\b %", L"RflctCmd.a%5Cb%20%25"},
        {L"\u00e9", L"RflctCmd.%C3%A9"},
        {longName, L""},
    };
    auto map = Map(600000);
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.server));
        const CString base = ReflectorFileBase(c.server.c_str());
        if (!c.base.empty()) {
            EXPECT_EQ(base, CString(c.base.c_str()));
        }
        auto reflector = map->moGetOrMake(c.server.c_str(), RefusedPort());
        reflector->mvReflectCommand(Command(1));
        const fs::path file = File(platform::ToUtf8(base.GetString()) + ".qcmd");
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(file); }));
        EXPECT_EQ(file.parent_path(), fs::path(folder_));
    }
    // The long name is cut to a file name the system can make, ending in a hash of the whole.
    const std::string longBase = platform::ToUtf8(ReflectorFileBase(longName.c_str()).GetString());
    EXPECT_LT(longBase.size(), 200u);
    // The two names differ only in a last character that is cut off, so without the hash they
    // would share their files.
    EXPECT_NE(longBase, platform::ToUtf8(ReflectorFileBase((longName + L"m").c_str()).GetString()));
    // A server named like the prefix gets no special treatment: 8 characters, a dot and 8 more
    // make 17.
    EXPECT_EQ(ReflectorFileBase(L"RflctCmd").GetLength(), 17);
    // Every stack file of the root is right inside the folder, one vector per server.
    size_t vectors = 0;
    // The search starts at the root, one level above the folder, so that a file that got out
    // through ../ is found as well.
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("RflctCmd", 0) != 0) continue;
        EXPECT_EQ(entry.path().parent_path(), fs::path(folder_)) << entry.path();
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        vectors += entry.path().extension() == ".qcmd" ? 1 : 0;
    }
    EXPECT_EQ(vectors, std::size(cases));
}

TEST_F(ReflectorTest, StopEndsTheWorkerWhileTheServerStallsOrAnswersBusyForEver) {
    struct Case {
        const char* what;
        std::vector<int32_t> statuses;
    };
    const Case cases[] = {
        {"no answer at all", {}},
        {"busy again and again", std::vector<int32_t>(200, kBusy)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveServerPeer peer;
        peer.Script({{c.statuses, ArchiveServerPeer::Then::kStall}});
        auto map = Map();
        map->moGetOrMake(L"127.0.0.1", peer.Port())->mvReflectCommand(Command(1));
        ASSERT_TRUE(peer.WaitForFrames(1));
        // Gives the worker time to enter the status read, so the stop has to interrupt a wait that
        // is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The status read waits up to 60 seconds; the stop must not.
        EXPECT_TRUE(map->mbStopAll(5000));
    }
}

TEST_F(ReflectorTest, TheServiceStopCallEndsTheWorkers) {
    ArchiveServerPeer peer;
    peer.Script({{{}, ArchiveServerPeer::Then::kStall}});
    auto map = Map();
    auto reflector = map->moGetOrMake(L"127.0.0.1", peer.Port());
    reflector->mvReflectCommand(Command(1));
    ASSERT_TRUE(peer.WaitForFrames(1));
    // Stops the worker through the service module without going through the map, so the reflector
    // must have registered itself there.
    g_Module.mvRunStopCalls();
    EXPECT_TRUE(reflector->mbJoinWorker(5000));
    // Kept on disk for the next start.
    EXPECT_TRUE(fs::exists(File("RflctCmd.127.0.0.1.qcmd")));
}

TEST(ReflectorFolder, IsUnderTheFirstShellFolderThatCanBeHadElseTheWindowsFolder) {
    testsupport::TempRoot root;
    const fs::path base(root.path());
    CString folder;
    ASSERT_EQ(GetReflectorFolder(kReflectorFolderName, folder), S_OK);
    const fs::path local(platform::ToUtf8(folder.GetString()));
    // The folder is nested three deep, and the call creates what is missing.
    EXPECT_EQ(local.filename(), "RfCmds");
    EXPECT_EQ(local.parent_path().filename(), "VELTRANO VLT");
    EXPECT_EQ(local.parent_path().parent_path().filename(), "VELTRANO");
    EXPECT_TRUE(fs::is_directory(local));
    EXPECT_NE(local.string().find("AppData/Local"), std::string::npos);

    // Without per-user folders the common application data holds it; without that too, the
    // Windows folder itself.
    fs::remove_all(base / "users");
    // A plain file where a folder is expected makes creating anything below it fail, which forces
    // the next choice.
    std::ofstream(base / "users") << "not a folder";
    ASSERT_EQ(GetReflectorFolder(kReflectorFolderName, folder), S_OK);
    EXPECT_EQ(fs::path(platform::ToUtf8(folder.GetString())), base / "ProgramData" / "VELTRANO" / "VELTRANO VLT" / "RfCmds");
    fs::remove_all(base / "ProgramData");
    std::ofstream(base / "ProgramData") << "not a folder";
    ASSERT_EQ(GetReflectorFolder(kReflectorFolderName, folder), S_OK);
    // The last choice is used as it is, without the subfolders of the others.
    EXPECT_EQ(fs::path(platform::ToUtf8(folder.GetString())), base / "Windows");
}

TEST_F(ReflectorTest, StacksThatCannotBeSavedKeepTheirCommandsAndAreSavedAgainLater) {
    ArchiveServerPeer peer;
    // The vector's file cannot be written five times in a row (a full disk, say).
    std::atomic<int> refused{0};
    // The hook is called on the worker's thread, hence the atomic counter. It refers to a local
    // variable and has to be removed before the test returns.
    platform::SetAtomicWriteFaultForTesting([&](platform::AtomicWriteStep step, const std::string& target) {
        if (step != platform::AtomicWriteStep::kWrite || target.find(".qcmd") == std::string::npos) return 0;
        // fetch_add returns the count before the call, so calls 0 to 4 fail with ENOSPC and the
        // sixth succeeds. Writes of the queue's file are not counted.
        return refused.fetch_add(1) < 5 ? ENOSPC : 0;
    });
    auto map = Map(50);
    auto command = Command(9);
    map->moGetOrMake(L"127.0.0.1", peer.Port())->mvReflectCommand(command);
    ASSERT_TRUE(peer.WaitForFrames(1));
    ASSERT_TRUE(WaitUntil([&] {
        return !fs::exists(File("RflctCmd.127.0.0.1.qcmd")) && !fs::exists(File("RflctCmd.127.0.0.1.ncmd"));
    }));
    // The worker is stopped first, so no save is running while the hook is taken away.
    map->mbStopAll(INFINITE);
    platform::SetAtomicWriteFaultForTesting(nullptr);
    EXPECT_GE(refused.load(), 5);
    EXPECT_EQ(peer.Received(), Frame(*command));
    // One event for the streak of failures, not one per failure.
    const std::string log = EventLog();
    size_t events = 0;
    // Counts each occurrence of the phrase by searching on from one character behind the last hit.
    for (size_t at = log.find("could not be saved"); at != std::string::npos; at = log.find("could not be saved", at + 1)) ++events;
    EXPECT_EQ(events, 1u) << log;
}

TEST_F(ReflectorTest, AFullReflectorRefusesCommandsAndKeepsWhatItHolds) {
    const size_t size = StoredForm(*Command(1)).size();
    auto bounds = [&](size_t commands, size_t bytes) {
        ReflectorSettings settings;
        settings.retryIntervalMs = 600000;
        settings.maxCommands = commands;
        settings.maxBytes = bytes;
        settings.maxCommandBytes = size;
        return settings;
    };
    auto large = Command(3);
    large->auxText1 = L"more than the bound of one command";
    struct Case {
        const char* what;
        ReflectorSettings settings;
        int fitting;
        std::shared_ptr<ReflectedCmd> refused;
        uint32_t code;
    };
    const Case cases[] = {
        {"a command beyond the count", bounds(2, 100 * size), 2, Command(3), 0x80070718u},
        {"a command beyond the bytes", bounds(100, 2 * size + size / 2), 2, Command(3), 0x80070718u},
        {"a command beyond its own bound", bounds(100, 100 * size), 0, large, 0x80070057u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        auto map = Map(c.settings);
        ArchiveServerPeer peer;
        auto reflector = map->moGetOrMake(L"127.0.0.1", RefusedPort());
        std::vector<std::string> kept;
        for (int i = 1; i <= c.fitting; ++i) {
            auto command = Command(i);
            reflector->mvReflectCommand(command);
            kept.push_back(StoredForm(*command));
        }
        try {
            reflector->mvReflectCommand(c.refused);
            ADD_FAILURE() << "queued";
        } catch (const _com_error& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.Error()), c.code);
        }
        // What was queued before stays, whole, and goes out; then there is room again.
        if (!kept.empty()) {
            ASSERT_TRUE(WaitUntil([&] {
                return FileBytes(File("RflctCmd.127.0.0.1.qcmd")) == StackFile(kept) &&
                       !fs::exists(File("RflctCmd.127.0.0.1.ncmd"));
            }));
        }
        map->moGetOrMake(L"127.0.0.1", peer.Port());
        ASSERT_TRUE(peer.WaitForFrames(kept.size()));
        ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.127.0.0.1.qcmd")); }));
        reflector->mvReflectCommand(Command(4));
        ASSERT_TRUE(peer.WaitForFrames(kept.size() + 1));
        map->mbStopAll(INFINITE);
        EXPECT_EQ(peer.Frames().size(), kept.size() + 1);
    }
}

TEST_F(ReflectorTest, TheFolderLosesWhatInterruptedSavesLeftAndKeepsFewRecentSetAsideFiles) {
    const auto now = fs::file_time_type::clock::now();
    auto make = [&](const std::string& name, std::chrono::hours age) {
        std::ofstream(File(name), std::ios::binary) << "x";
        fs::last_write_time(File(name), now - age);
    };
    using std::chrono::hours;
    make(".tmp-0123456789abcdef", hours(0));
    make(".tmp-0123456789ABCDEF", hours(0));  // not a name the saves make
    make(".tmp-short", hours(0));
    make("notes.bad", hours(24 * 90));  // not the reflectors'
    fs::create_directory(File(".tmp-aaaaaaaaaaaaaaaa"));
    make("RflctCmd.a.bad", hours(24 * 40));  // past the age
    make("RflctCmd.b.qcmd.corrupt.20260101T000000Z", hours(72));
    make("RflctCmd.c.ncmd.corrupt.20260102T000000Z", hours(48));
    make("RflctCmd.d.bad", hours(24));
    make("RflctCmd.e.bad", hours(1));
    // A stack last written long ago that does not load: set aside now, so it is the newest.
    std::ofstream(File("RflctCmd.127.0.0.1.qcmd"), std::ios::binary) << Int32(1) + Int32(5);
    fs::last_write_time(File("RflctCmd.127.0.0.1.qcmd"), now - hours(24 * 50));

    ReflectorSettings settings;
    settings.maxSetAsideFiles = 2;
    auto map = Map(settings);
    map->moGetOrMake(L"127.0.0.1", RefusedPort());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], ".tmp-0123456789ABCDEF");
    EXPECT_EQ(names[1], ".tmp-aaaaaaaaaaaaaaaa");
    EXPECT_EQ(names[2], ".tmp-short");
    EXPECT_EQ(names[3].rfind("RflctCmd.127.0.0.1.qcmd.corrupt.", 0), 0u);
    EXPECT_EQ(names[4], "RflctCmd.e.bad");
    EXPECT_EQ(names[5], "notes.bad");
}

TEST_F(ReflectorTest, PastTheBoundNoReflectorIsMadeAndAServersFilesWaitForAPlace) {
    ArchiveServerPeer peer;
    // Left on disk for "localhost" by an earlier run.
    auto waiting = Command(9);
    const std::string waitingStack = StackFile({StoredForm(*waiting)});
    std::ofstream(File("RflctCmd.localhost.qcmd"), std::ios::binary) << waitingStack;
    ReflectorSettings settings;
    settings.retryIntervalMs = 50;
    settings.maxReflectors = 1;
    auto map = Map(settings);
    auto first = map->moGetOrMake(L"127.0.0.1", peer.Port());

    auto refuse = [&](const wchar_t* server) {
        try {
            map->moGetOrMake(server, peer.Port());
            ADD_FAILURE() << "made";
        } catch (const _com_error& error) {
            EXPECT_EQ(error.Error(), REFLECT_E_TOO_MANY_REFLECTORS);
            const std::wstring text = L"At most " + std::to_wstring(map->muiCount()) +
                                      L" archive servers have a command reflector at once: none is made for " + std::wstring(server) + L".";
            EXPECT_EQ(static_cast<const wchar_t*>(error.Description()), text);
        }
    };
    auto events = [&] {
        const std::string log = EventLog();
        size_t count = 0;
        for (size_t at = log.find("have a command reflector at once"); at != std::string::npos;
             at = log.find("have a command reflector at once", at + 1))
            ++count;
        return count;
    };
    refuse(L"localhost");
    refuse(L"server3.invalid");
    EXPECT_EQ(map->muiCount(), 1u);
    EXPECT_EQ(events(), 1u);  // one streak
    EXPECT_EQ(FileBytes(File("RflctCmd.localhost.qcmd")), waitingStack);

    // The reflector within the bound is found and delivers as before.
    EXPECT_EQ(map->moGetOrMake(L"127.0.0.1", peer.Port()), first);
    auto command = Command(1);
    first->mvReflectCommand(command);
    ASSERT_TRUE(peer.WaitForFrames(1));

    // A place: the waiting server's stack loads and goes out.
    map->mvSetMaxReflectors(2);
    map->moGetOrMake(L"localhost", peer.Port());
    ASSERT_TRUE(peer.WaitForFrames(2));
    EXPECT_EQ(peer.Received(), Frame(*command) + Frame(*waiting));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File("RflctCmd.localhost.qcmd")); }));

    // A reflector was made since, so the next refusal starts a new streak.
    refuse(L"server3.invalid");
    EXPECT_EQ(events(), 2u);
}
