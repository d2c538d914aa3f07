// A process that queues commands is killed at random moments; every command whose queuing had
// returned reaches the archive server after the restart (some may arrive twice), and no
// temporary file of a save is left.
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/reflection/reflected_cmd.h"
#include "dbserver/service/service_module.h"
#include "platform/core/utf16.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

ReflectorSettings Fast() {
    ReflectorSettings timings;
    timings.retryIntervalMs = 50;
    return timings;
}

// The last number the queuing process acknowledged in `acks` (0 for none); a record that the
// kill cut short counts as not written.
int32_t LastAcknowledged(const std::string& acks) {
    const std::string bytes = testsupport::ReadWholeTextFile(acks);
    int32_t number = 0;
    if (bytes.size() >= sizeof(number))
        std::memcpy(&number, bytes.data() + (bytes.size() / sizeof(number) - 1) * sizeof(number), sizeof(number));
    return number;
}

std::set<LONG> FileIds(const std::vector<testpeers::ArchiveServerPeer::Frame>& frames) {
    std::set<LONG> ids;
    for (const auto& frame : frames) {
        Blob body;
        std::memcpy(body.mpoReserve(static_cast<DWORD>(frame.body.size())), frame.body.data(), frame.body.size());
        body.size = static_cast<DWORD>(frame.body.size());
        CHeader header;
        if (header.mbReadFromBlob(body)) ids.insert(header.fileId);
    }
    return ids;
}

}  // namespace

TEST(ReflectorKill, NothingQueuedIsLostWhenTheProcessIsKilledAtRandomPoints) {
    testsupport::TempRoot root;
    g_Module.Init();
    const fs::path folder = fs::path(root.path()) / "stacks";
    fs::create_directory(folder);
    const CString folderText(platform::FromUtf8(folder.string()).c_str());
    const std::string acks = root.path() + "/acks", errors = root.path() + "/errors";
    std::mt19937 random(20261219);
    for (int32_t round = 1; round <= 12; ++round) {
        SCOPED_TRACE(round);
        testpeers::ArchiveServerPeer peer;
        const uint16_t port = peer.Port();
        // A program of its own, started afresh: a fork of this process, which runs threads,
        // could not safely start the reflector's.
        testsupport::ChildProcess child(QUEUE_HELPER_PATH, {folder.string(), std::to_string(port), std::to_string(round)},
                                        acks, errors);
        ASSERT_GT(child.pid(), 0);
        // The kill comes at a random moment after the first command was queued.
        ASSERT_TRUE(testsupport::Eventually([&] { return LastAcknowledged(acks) > 0 || !child.Running(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        ASSERT_EQ(child.Stop(SIGKILL), 128 + SIGKILL) << testsupport::ReadWholeTextFile(errors);
        const int32_t acknowledged = LastAcknowledged(acks);
        ASSERT_GT(acknowledged, 0);

        // The restart delivers what the killed process left on disk.
        {
            ASCommandReflectors map(folderText, Fast());
            map.moGetOrMake(L"127.0.0.1", port);
            ASSERT_TRUE(testsupport::Eventually([&] {
                return !fs::exists(folder / "RflctCmd.127.0.0.1.qcmd") && !fs::exists(folder / "RflctCmd.127.0.0.1.ncmd");
            }));
            // Nothing a save cut short by the kill left is kept (the emptied stacks' last saves
            // removed their files and made no temporary one).
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << entry.path();
        }
        const std::set<LONG> arrived = FileIds(peer.Frames());
        for (int32_t i = 1; i <= acknowledged; ++i) {
            ASSERT_EQ(arrived.count(round * 1000000 + i), 1u) << "command " << i << " of " << acknowledged;
        }
    }
}
