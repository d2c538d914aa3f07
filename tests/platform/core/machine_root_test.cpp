// Where the machine root is when TESMIRA_ROOT does not name it.
#include "platform/core/machine_root.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Runs `check` in a child process as a user without an account entry and returns whether it
// held. Needs root, to change the user.
bool HoldsForAUserWithoutAccount(bool (*check)()) {
    const pid_t child = fork();
    if (child == 0) {
        // A uid no account names: getpwuid finds nothing for it.
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MachineRoot, WithoutHomeFolderThereIsNoRootAndNoFolderUnderIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user without an account";
    EXPECT_TRUE(HoldsForAUserWithoutAccount([] {
        unsetenv("TESMIRA_ROOT");
        unsetenv("HOME");
        return platform::MachineRoot().empty() && platform::MachineFolder("registry").empty();
    }));
    EXPECT_TRUE(HoldsForAUserWithoutAccount([] {
        unsetenv("TESMIRA_ROOT");
        setenv("HOME", "relative/home", 1);  // not a folder to build on either
        return platform::MachineRoot().empty();
    }));
    EXPECT_TRUE(HoldsForAUserWithoutAccount([] {
        unsetenv("TESMIRA_ROOT");
        setenv("HOME", "/home/someone/", 1);
        return platform::MachineRoot() == "/home/someone/.local/share/tesmira";
    }));
}

}  // namespace
