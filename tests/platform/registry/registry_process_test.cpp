// Hives shared between processes: a change is seen by another process at once, and a process
// killed in the middle of its changes leaves every change whole or absent.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/registry/registry_api.h"
#include "tests/platform/registry/registry_test_util.h"
#include "tests/support/temp_root.h"

using namespace regtest;

namespace {

constexpr size_t kBlobSize = 256 * 1024;
constexpr int kDepth = 200;  // long enough that a kill lands inside the change

std::wstring DeepPath(int i) {
    std::wstring path = L"Software\\Torn\\Deep\\k" + std::to_wstring(i);
    for (int level = 0; level < kDepth; ++level) path += L"\\level" + std::to_wstring(level);
    return path;
}

// Writes until killed: each round one deep chain of new keys and one large value, each of
// them a single change. Reports the start of every round with one byte on `pipeFd`, so that a
// kill right after a report lands in the middle of making a chain.
[[noreturn]] void WriteUntilKilled(int pipeFd) {
    Key key;
    if (Create(HKEY_LOCAL_MACHINE, L"Software\\Torn", &key) != 0) _exit(2);
    for (int round = 1;; ++round) {
        char started = 1;
        if (write(pipeFd, &started, 1) != 1) _exit(5);
        Key deep;
        if (Create(HKEY_LOCAL_MACHINE, DeepPath(round).c_str(), &deep) != 0) _exit(4);
        std::string blob(kBlobSize, static_cast<char>(round % 251));
        if (Set(key, L"Blob", REG_BINARY, blob) != 0) _exit(3);
    }
}

}  // namespace

TEST(RegistryProcesses, AChangeInOneProcessIsSeenByAnotherAtOnce) {
    testsupport::TempRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Shared", &key), 0);
    ASSERT_EQ(Set(key, L"v", REG_DWORD, Dword(1)), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits the open handle and hive; it must still write through its own link.
        int rc = Set(key, L"v", REG_DWORD, Dword(2));
        Key made;
        rc |= Create(HKEY_CURRENT_USER, L"Software\\Shared\\FromChild", &made);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Get(key, L"v"), Dword(2));
    Key made;
    EXPECT_EQ(RegOpenKeyExW(key, L"FromChild", 0, KEY_READ, made.out()), 0);
}

TEST(RegistryProcesses, AWriterKilledMidChangeLeavesEveryChangeWholeOrAbsent) {
    testsupport::TempRoot root;
    // The kill comes a little after a round starts, at points spread over the time one chain
    // takes to make, so that it lands inside the change rather than before it.
    const struct {
        int killAfter;
        useconds_t delayUs;
    } kills[] = {{3, 300}, {7, 1000}, {11, 2500}, {17, 4000}};
    for (auto [killAfter, delayUs] : kills) {
        SCOPED_TRACE(::testing::Message() << "killed " << delayUs << " us into round " << killAfter);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            WriteUntilKilled(fds[1]);
        }
        close(fds[1]);
        for (int seen = 0; seen < killAfter; ++seen) {
            char done;
            ASSERT_EQ(read(fds[0], &done, 1), 1) << "writer stopped early";
        }
        usleep(delayUs);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);

        Key key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torn", 0, KEY_ALL_ACCESS, key.out()), 0);
        std::string blob = Get(key, L"Blob");
        ASSERT_EQ(blob.size(), kBlobSize);
        EXPECT_EQ(blob.find_first_not_of(blob[0]), std::string::npos) << "a value holds two writes";

        // Each chain either reached its deepest key or was never made.
        Key deep;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torn\\Deep", 0, KEY_READ, deep.out()), 0);
        DWORD chains = 0;
        ASSERT_EQ(RegQueryInfoKeyW(deep, nullptr, nullptr, nullptr, &chains, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr),
                  0);
        EXPECT_GE(chains, static_cast<DWORD>(killAfter - 1));
        for (DWORD i = 1; i <= chains; ++i) {
            Key leaf;
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, DeepPath(static_cast<int>(i)).c_str(), 0, KEY_READ,
                                    leaf.out()),
                      0)
                << "chain " << i << " is torn";
        }
        // The hive takes writes again: the killed writer left no lock behind.
        EXPECT_EQ(Set(key, L"After", REG_DWORD, Dword(1)), 0);
        ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Torn"), 0);
    }
}
