// The built Postvane at its start, before any window.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/registry/registry_api.h"
#include "tests/platform/service/run_command.h"
#include "tests/support/temp_root.h"

namespace {

TEST(PostvaneStart, AHiveFileThatIsNoHiveIsNamedWithItsFixAndNoDialogIsMade) {
    testsupport::TempRoot root;
    DWORD one = 1;
    // ofstream makes no folders, so the truncation below relies on the registry folder already
    // being there once this write has succeeded.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, L"Software\\Probe", L"V", REG_DWORD, &one, sizeof one), 0);
    const std::string hive = root.path() + "/registry/machine.db";
    std::ofstream(hive, std::ios::trunc).close();

    // The program runs as a command of its own and meets the zero-byte file left by the
    // truncation.
    testsupport::CommandResult run = testsupport::RunCommand(std::string(POSTVANE_PATH));
    EXPECT_EQ(run.exitCode, 0);  // the dialog cannot be made
    EXPECT_NE(run.output.find("Postvane: The registry hive \"" + hive +
                              "\" cannot be read as a hive (the file is empty): restore it from a backup"),
              std::string::npos)
        << run.output;
    // The hive must still be empty after the failed start, which shows that the program did not
    // write a fresh one over it.
    std::ifstream file(hive, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "");
}

}  // namespace
