// A change of language in the settings dialog restarts the real TesmiraDbServer service through
// the service manager, installed and started in a machine root of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "configtool/dialogs/main_dlg.h"
#include "configtool/dialogs/resources.h"
#include "configtool/ui/memory_dialog_system.h"
#include "platform/service/service.h"
#include "tests/configtool/config_fixture.h"
#include "tests/platform/service/run_command.h"

namespace {

using namespace configfixture;
using testsupport::RunCommand;

// Both paths are fixed when the test is built, so the commands below run those programs and not
// ones found through the search path.
const std::string kProgram = DBSERVER_PATH;
const std::string kSc = SC_PATH;

// The service's state and process id, from the service manager.
SERVICE_STATUS_PROCESS Status() {
    // The struct starts zeroed and stays so if the manager or the service cannot be opened. A
    // process id of 0 therefore also stands for no answer, which is why the test checks for it.
    SERVICE_STATUS_PROCESS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"TesmiraDbServer", SERVICE_QUERY_STATUS) : nullptr;
    DWORD needed = 0;
    if (service)
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return status;
}

class LanguageRestartTest : public ::testing::Test {
protected:
    // This runs after a failed ASSERT too, and before config_ is destroyed, so the service is
    // stopped while its machine root still exists.
    void TearDown() override {
        if (RunCommand(kSc + " query TesmiraDbServer").output.find("RUNNING") != std::string::npos)
            RunCommand(kSc + " stop TesmiraDbServer");
    }
    ConfigRoot config_;
};

TEST_F(LanguageRestartTest, ANewLanguageStopsTheServiceAndStartsItAgain) {
    PutComplete();
    // The stored language and the one of the user interface both start as GB, so picking Deutsch
    // is a real change, which is what sets off the restart.
    PutText(L"Language", L"GB");
    config_.SetUiLanguage(L"GB");
    config_.Offer("GB", L"English");
    config_.Offer("DE", L"Deutsch");
    // The program registers itself as a service first; without that the start command has nothing
    // to start.
    ASSERT_EQ(RunCommand(kProgram + " -Service").exitCode, 0);
    testsupport::CommandResult start = RunCommand(kSc + " start TesmiraDbServer");
    ASSERT_EQ(start.exitCode, 0) << start.output;
    // The id is kept because a service that never stopped would also be found running at the end.
    // Only a new id proves the restart.
    const DWORD firstPid = Status().dwProcessId;
    ASSERT_NE(firstPid, 0u);

    dlg::MemoryDialogSystem system;
    std::vector<DWORD> states;  // the states the service went through, as seen before each tick
    system.waitForTick = [&](int period) {
        // The service is a real process and needs real time to stop and start, so the hook sleeps
        // for the period instead of only counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(period));
        const DWORD state = Status().dwCurrentState;
        // Repeats are dropped: pending, pending, stopped is kept as pending, stopped.
        if (states.empty() || states.back() != state) states.push_back(state);
    };
    CMainDlg dialog(system, config_.binFolder());
    system.CreateModeless(MainDialogTemplate(), dialog);
    // The reference is taken now because Last() gives the newest dialog, and pressing OK creates
    // the restart dialog.
    dlg::MemoryDialog& main = *system.Last();
    main.Pick(IDC_LANGUAGE, main.ComboFindExact(IDC_LANGUAGE, L"Deutsch"));
    // The restart runs inside this call, so its dialog has already ended when the checks below
    // begin.
    main.Press(dlg::IDOK);

    ASSERT_EQ(system.dialogs.size(), 2u);
    const dlg::MemoryDialog& restart = *system.dialogs[1];
    EXPECT_TRUE(restart.ended());
    EXPECT_TRUE(system.messageBoxes.empty());
    ASSERT_GE(restart.textLog().size(), 2u);
    EXPECT_EQ(restart.textLog()[0].second, L"Stopping mailservice...");
    EXPECT_EQ(restart.textLog()[1].second, L"Starting mailservice...");
    // Stopped before running again, as a new process.
    auto stopped = std::find(states.begin(), states.end(), SERVICE_STOPPED);
    EXPECT_NE(stopped, states.end());
    // The search begins at the stopped entry, so a running state seen only before the stop does
    // not count.
    EXPECT_NE(std::find(stopped, states.end(), SERVICE_RUNNING), states.end());
    const SERVICE_STATUS_PROCESS after = Status();
    EXPECT_EQ(after.dwCurrentState, SERVICE_RUNNING);
    EXPECT_NE(after.dwProcessId, 0u);
    EXPECT_NE(after.dwProcessId, firstPid);
    // The language is stored in two places, for the user and for the mail service, and both must
    // change.
    EXPECT_EQ(Text(HKEY_CURRENT_USER, kProductKeyPath, L"Language"), L"DE");
    EXPECT_EQ(MailText(L"Language"), L"DE");
    EXPECT_EQ(system.quitCode(), 1);
}

}  // namespace
