// Where the machine root is when TESMIRA_ROOT does not name it.
#include "platform/core/machine_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/unprivileged.h"

namespace {

TEST(MachineRoot, WithoutHomeFolderThereIsNoRootAndNoFolderUnderIt) {
    // As root the checks run as a user that no account names; another user has an account.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user without an account";
    EXPECT_TRUE(testsupport::HoldsWithoutPrivilege([] {
        unsetenv("TESMIRA_ROOT");
        unsetenv("HOME");
        return platform::MachineRoot().empty() && platform::MachineFolder("registry").empty();
    }));
    EXPECT_TRUE(testsupport::HoldsWithoutPrivilege([] {
        unsetenv("TESMIRA_ROOT");
        setenv("HOME", "relative/home", 1);  // not a folder to build on either
        return platform::MachineRoot().empty();
    }));
    EXPECT_TRUE(testsupport::HoldsWithoutPrivilege([] {
        unsetenv("TESMIRA_ROOT");
        setenv("HOME", "/home/someone/", 1);
        return platform::MachineRoot() == "/home/someone/.local/share/tesmira";
    }));
}

}  // namespace
