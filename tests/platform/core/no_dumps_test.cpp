#include "platform/core/no_dumps.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/core_dumps.h"

namespace {

TEST(NoDumps, AProcessThatAsksIsNeitherDumpableNorReadableAndWritesNoCoreFile) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const bool done = platform::KeepProcessOutOfCoreDumps() == 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        rlimit core{};
        const bool limited = getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
        const char answer = done && limited ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    // Seen from outside, as an administrator's or another user's tools see it.
    EXPECT_TRUE(testsupport::KeptOutOfCoreDumps(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (geteuid() != 0) {
        EXPECT_FALSE(testsupport::MemoryClosedToItsOwnUser(getpid()));  // one that did not ask
    }
}

}  // namespace
