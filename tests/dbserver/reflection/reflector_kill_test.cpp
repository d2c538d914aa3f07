// A process that queues commands is killed at random moments; every command whose queuing had
// returned reaches the archive server after the restart (some may arrive twice).
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/reflection/reflected_cmd.h"
#include "dbserver/service/service_module.h"
#include "platform/core/utf16.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

ReflectorTimings Fast() {
    ReflectorTimings timings;
    timings.retryIntervalMs = 50;
    return timings;
}

// Queues commands 1, 2, ... for the server at the port read from `portFd`, writing each number
// to `ackFd` once its queuing has returned. Never returns.
[[noreturn]] void QueueUntilKilled(const CString& folder, int portFd, int ackFd, int32_t round) {
    uint16_t port = 0;
    if (read(portFd, &port, sizeof(port)) != sizeof(port)) _exit(3);
    ASCommandReflectors map(folder, Fast());
    auto reflector = map.moGetOrMake(L"127.0.0.1", port);
    for (int32_t i = 1;; ++i) {
        auto command = std::make_shared<ReflectedCmd>();
        command->mvSetDelete(L"vault", round * 1000000 + i, 0);
        reflector->mvReflectCommand(command);
        if (write(ackFd, &i, sizeof(i)) != sizeof(i)) _exit(4);
    }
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
    std::mt19937 random(20261219);
    int acknowledgedInAll = 0;
    for (int32_t round = 1; round <= 12; ++round) {
        SCOPED_TRACE(round);
        int portPipe[2], ackPipe[2];
        ASSERT_EQ(pipe(portPipe), 0);
        ASSERT_EQ(pipe(ackPipe), 0);
        // Forked before this process starts any thread, so the child starts clean.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(portPipe[1]);
            close(ackPipe[0]);
            QueueUntilKilled(folderText, portPipe[0], ackPipe[1], round);
        }
        close(portPipe[0]);
        close(ackPipe[1]);
        {
            testpeers::ArchiveServerPeer peer;
            const uint16_t port = peer.Port();
            ASSERT_EQ(write(portPipe[1], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status));
            int32_t acknowledged = 0, number = 0;
            while (read(ackPipe[0], &number, sizeof(number)) == sizeof(number)) acknowledged = number;
            close(ackPipe[0]);
            close(portPipe[1]);
            acknowledgedInAll += acknowledged;

            // The restart delivers what the killed process left on disk.
            {
                ASCommandReflectors map(folderText, Fast());
                map.moGetOrMake(L"127.0.0.1", port);
                bool drained = false;
                for (int i = 0; i < 1000 && !drained; ++i) {
                    drained = !fs::exists(folder / "RflctCmd.127.0.0.1.qcmd") && !fs::exists(folder / "RflctCmd.127.0.0.1.ncmd");
                    if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ASSERT_TRUE(drained);
            }
            const std::set<LONG> arrived = FileIds(peer.Frames());
            for (int32_t i = 1; i <= acknowledged; ++i) {
                ASSERT_EQ(arrived.count(round * 1000000 + i), 1u) << "command " << i << " of " << acknowledged;
            }
        }
    }
    EXPECT_GT(acknowledgedInAll, 12);  // the kills came while commands were being queued
}
