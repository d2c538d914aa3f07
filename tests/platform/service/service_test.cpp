/*
 * Exercises the service layer across process boundaries: tests make records through the API, and a
 * helper program, told by its first argument how to behave, runs as the service. What the helper
 * did is read back from its reported states and from files it writes under the temporary root; the
 * admin tool is run as a command and judged by text and exit code. The fixture shares one manager
 * handle and keeps the created services for teardown. State changes that happen in another process
 * are polled with a time bound. Two tests outside the fixture cover the boot unit script and
 * console control signals.
 */
#include "platform/service/service.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/service/console.h"
#include "platform/service/scoped_sc_handle.h"
#include "tests/platform/service/run_command.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;

using testsupport::CommandResult;
using testsupport::RunCommand;

// The quotes keep a blank in the helper's path from splitting it, so "serve" gives `"<path>"
// serve`. The mode belongs to the image and reaches the helper's main(); arguments given to
// StartServiceW go to its service Main instead.
std::wstring HelperImage(const std::string& mode) {
    return platform::FromUtf8("\"" + std::string(SERVICE_HELPER_PATH) + "\" " + mode);
}

// Owns the services a test creates. GoogleTest calls TearDown even after a failed ASSERT, so a
// test may give up halfway or end with its helper still running.
class ServiceTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests use manager_ without
    // checking it again.
    void SetUp() override {
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        // No service process may outlive the test's root.
        for (SC_HANDLE service : created_) {
            SERVICE_STATUS_PROCESS status{};
            DWORD needed = 0;
            // The process id must be tested before the kill: it is 0 for a service without a
            // process, and kill(0, ...) would signal the test's own process group. A failed query
            // skips the kill too, but the handle is still closed below.
            if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                     sizeof status, &needed) &&
                status.dwProcessId)
                kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager_);
    }

    // The fixture owns the returned handle, so a test must not close it. On refusal the result is
    // null, nothing is recorded, and GetLastError still holds CreateServiceW's code for the caller
    // to check. `dependencies` is a run of null-ended names closed by an empty one.
    SC_HANDLE Create(const wchar_t* name, const std::wstring& image, DWORD startType = SERVICE_DEMAND_START,
                     LPCWSTR dependencies = nullptr) {
        SC_HANDLE service = CreateServiceW(manager_, name, L"Helper Service", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL, image.c_str(),
                                           nullptr, nullptr, dependencies, nullptr, nullptr);
        if (service) created_.push_back(service);
        return service;
    }

    // Polls the status until `state` or the bound; the last status seen.
    SERVICE_STATUS WaitForState(SC_HANDLE service, DWORD state) {
        // Zero is no valid service state, so if the very first query fails, the caller's
        // comparison with the wanted state fails as well.
        SERVICE_STATUS status{};
        // The steady clock keeps the bound right if the system time is changed during the wait.
        auto end = std::chrono::steady_clock::now() + 30s;
        while (QueryServiceStatus(service, &status) && status.dwCurrentState != state &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        // Running out of time is not reported here; callers must compare dwCurrentState
        // themselves.
        return status;
    }

    // Declared first, so it is destroyed last, after the handles and the list; TearDown has
    // already run by then.
    testsupport::TempRoot root_;
    SC_HANDLE manager_ = nullptr;
    std::vector<SC_HANDLE> created_;
};

TEST_F(ServiceTest, ARecordKeepsItsConfigurationAndItsName) {
    // The literal writes a null after each name and the compiler adds one more, which makes the
    // empty name that ends the list.
    const wchar_t deps[] = L"RPCSS\0Other\0";
    SC_HANDLE service = Create(L"Helper", HelperImage("serve"), SERVICE_AUTO_START, deps);
    ASSERT_NE(service, nullptr);

    // The usual two calls: the first, with no buffer, must fail but tell the size needed, and the
    // second fills a buffer of that size.
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(needed);
    // The string pointers in the structure are read while `buffer` lives; it must not be resized
    // or dropped before the last check on `config`.
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::wstring(config->lpBinaryPathName), HelperImage("serve"));
    EXPECT_EQ(std::wstring(config->lpDisplayName), L"Helper Service");
    // Create passes no account, and the record then names LocalSystem.
    EXPECT_EQ(std::wstring(config->lpServiceStartName), L"LocalSystem");
    // Thirteen characters cover the whole list: 5 + 1 for RPCSS, 5 + 1 for Other, and the closing
    // null. Comparing as a plain string would stop at the first null and miss the second name.
    EXPECT_EQ(std::wstring(config->lpDependencies, 13), std::wstring(deps, 13));

    // Names compare in any case; a second record of the same name is refused.
    platform::ScopedScHandle again(OpenServiceW(manager_, L"HELPER", SERVICE_QUERY_STATUS));
    EXPECT_NE(again.get(), nullptr);
    EXPECT_EQ(Create(L"helper", HelperImage("serve")), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    // SERVICE_AUTO_START does not start anything at creation; that is left to the autostart
    // command.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    // The tool is a separate process, so this also shows that the record can be read from outside
    // the process that made it, again with the name in another case.
    CommandResult qc = RunCommand(std::string(SC_PATH) + " qc helper");
    EXPECT_EQ(qc.exitCode, 0);
    EXPECT_NE(qc.output.find("START_TYPE         : 2   AUTO_START"), std::string::npos) << qc.output;
    EXPECT_NE(qc.output.find("DEPENDENCIES       : RPCSS\n                           : Other"),
              std::string::npos)
        << qc.output;

    // The service is not running, so its record goes at once, although `service` and `again` are
    // still open. A running one is only marked until it stops.
    ASSERT_TRUE(DeleteService(service));
    EXPECT_EQ(OpenServiceW(manager_, L"Helper", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, CreationRefusesWhatWindowsRefuses) {
    // Each row breaks one rule and keeps the rest valid, so the error code shows which check
    // refused it.
    struct Case {
        const wchar_t* name;
        DWORD type;
        DWORD start;
        const wchar_t* account;
        DWORD error;
    } cases[] = {
        {L"", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, ERROR_INVALID_NAME},
        {L"a/b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, ERROR_INVALID_NAME},
        {L"a\\b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, ERROR_INVALID_NAME},
        {L"drv", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr, ERROR_INVALID_PARAMETER},
        {L"boot", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, nullptr, ERROR_INVALID_PARAMETER},
        {L"acct", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"someone", ERROR_INVALID_SERVICE_ACCOUNT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.name));
        EXPECT_EQ(CreateServiceW(manager_, c.name, nullptr, SERVICE_ALL_ACCESS, c.type, c.start, SERVICE_ERROR_NORMAL,
                                 L"/bin/true", nullptr, nullptr, nullptr, c.account, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // One character more than the 256 Windows allows in a service name.
    std::wstring tooLong(257, L'x');
    EXPECT_EQ(Create(tooLong.c_str(), L"/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // The arguments of the next call are all acceptable; what is lacking is the right to create
    // services, as this handle was opened for connecting only.
    platform::ScopedScHandle reader(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    EXPECT_EQ(CreateServiceW(reader.get(), L"x", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenSCManagerW(L"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceTest, AHandleCanDoOnlyWhatItWasOpenedFor) {
    ASSERT_NE(Create(L"Helper", HelperImage("serve")), nullptr);
    // The handle from Create has every right, so a second one with a single right is opened to try
    // the refusals. The service is stopped throughout, yet the stop below reports the missing
    // right and not that the service is inactive.
    platform::ScopedScHandle queryOnly(OpenServiceW(manager_, L"Helper", SERVICE_QUERY_STATUS));
    ASSERT_NE(queryOnly.get(), nullptr);
    EXPECT_FALSE(DeleteService(queryOnly.get()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(StartServiceW(queryOnly.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(queryOnly.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(QueryServiceStatus(queryOnly.get(), &status));
    // The manager handle is valid and has full access but is of the wrong kind, hence an invalid
    // handle and not a denied access.
    EXPECT_FALSE(QueryServiceStatus(manager_, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceTest, AServiceStartsInTheSystemFolderWithAFixedEnvironmentNotTheCallers) {
    // A caller's folder with texts of its own, and variables of its own.
    std::string caller = root_.path() + "/caller";
    // The helper looks for "LanFiles" by a relative name. Were the service to inherit the caller's
    // folder, it would find this one and write "LanFiles here".
    std::filesystem::create_directories(caller + "/LanFiles");
    std::ofstream(caller + "/LanFiles/ZelInterface_GB.Lan") << "\xA7[ErrorCodes] 98 [%999999999s]\n";
    ASSERT_NE(Create(L"Helper", HelperImage("serve")), nullptr);
    // Each variable set here is looked for below: HOME and TESMIRA_CALLER_ONLY must be gone, PATH
    // must not mention the caller's folder, and LANG must be present with another value.
    // ODBCSYSINI is checked for presence alone.
    CommandResult start = RunCommand("cd '" + caller + "' && env HOME=/nonexistent TESMIRA_CALLER_ONLY=1 PATH=" + caller +
                                     ":/usr/bin:/bin LANG=xx_XX.UTF-8 ODBCSYSINI=/etc/odbc-test '" + SC_PATH + "' start Helper");
    ASSERT_EQ(start.exitCode, 0) << start.output;
    // The helper reports running before it writes this file, so the start command may return
    // first. It renames the finished file into place, so the first text that is not empty is
    // complete.
    std::string started;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         started.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
        // Both streams are made anew each round: while the file is missing the copy fails and
        // would leave `text` in a failed state.
        std::ifstream in(root_.path() + "/helper-start.txt");
        std::stringstream text;
        text << in.rdbuf();
        started = text.str();
    }
    // Lines come in the order the helper writes them: working folder, LanFiles result, then one
    // variable per line.
    std::istringstream lines(started);
    std::string cwd, lanFiles;
    std::getline(lines, cwd);
    std::getline(lines, lanFiles);
    EXPECT_EQ(cwd, root_.path() + "/system");
    EXPECT_EQ(lanFiles, "no LanFiles");
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // Keeps what stands before the first '=', so "LANG=C" is stored as "LANG". A line without
        // '=' is stored whole.
        names.insert(line.substr(0, line.find('=')));
        if (line.rfind("PATH=", 0) == 0) {
            EXPECT_EQ(line.find(caller), std::string::npos) << line;
        }
        if (line.rfind("LANG=", 0) == 0) {
            EXPECT_NE(line, "LANG=xx_XX.UTF-8");
        }
    }
    EXPECT_TRUE(names.count("TESMIRA_ROOT")) << started;
    EXPECT_TRUE(names.count("ODBCSYSINI")) << started;
    EXPECT_TRUE(names.count("LANG")) << started;
    EXPECT_FALSE(names.count("HOME")) << started;
    EXPECT_FALSE(names.count("TESMIRA_CALLER_ONLY")) << started;
    EXPECT_FALSE(names.count("TESMIRA_SERVICE_NAME")) << started;  // the dispatcher's own, taken away
    // The newline closes the value, so a longer path that merely begins with this root does not
    // match.
    EXPECT_NE(started.find("TESMIRA_ROOT=" + root_.path() + "\n"), std::string::npos) << started;
}

TEST_F(ServiceTest, StartRunsTheImageAsAServiceAndStopEndsIt) {
    SC_HANDLE service = Create(L"Helper", HelperImage("serve"));
    ASSERT_NE(service, nullptr);
    // Main gets the service name as argv[0] and these two after it. The blank in the second must
    // not split it, so three lines are expected in the file.
    LPCWSTR args[] = {L"first", L"with blank"};
    ASSERT_TRUE(StartServiceW(service, 2, args));
    EXPECT_EQ(WaitForState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    std::ifstream argsFile(root_.path() + "/helper-args.txt");
    std::stringstream seen;
    seen << argsFile.rdbuf();
    EXPECT_EQ(seen.str(), "Helper\nfirst\nwith blank\n");

    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS_PROCESS running{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&running),
                                     sizeof running, &needed));
    EXPECT_NE(running.dwProcessId, 0u);

    SERVICE_STATUS status{};
    // The helper's handler reports stop pending, and its Main reports stopped after waking, so
    // success here does not mean the service has ended; the state has to be waited for.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    status = WaitForState(service, SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);

    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // The service is stopped here as well, yet the answer differs from the one above: the shutdown
    // control is refused as a parameter before the service's state counts.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_SHUTDOWN, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // It can be started again once stopped.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(WaitForState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ServiceTest, AServiceProcessThatDiedIsReportedStopped) {
    // This mode reports running and then calls _exit(3) without reporting stopped, so the state
    // must come from noticing that the process is gone.
    SC_HANDLE service = Create(L"Helper", HelperImage("die"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    SERVICE_STATUS status = WaitForState(service, SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The helper's own exit code 3 does not appear; a process that ends without reporting stopped
    // gets this fixed code.
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceTest, StartFailsForAMissingImageOrADisabledService) {
    // Creation accepts an image that does not exist; the path is first missed when the service is
    // started.
    SC_HANDLE missing = Create(L"Missing", L"\"/nonexistent/program\" -x");
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(missing, &status));
    // The failed start must not leave the record in a pending state.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    // The image is a working one, so the start type alone causes the refusal.
    SC_HANDLE disabled = Create(L"Disabled", HelperImage("serve"), SERVICE_DISABLED);
    ASSERT_NE(disabled, nullptr);
    EXPECT_FALSE(StartServiceW(disabled, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
}

TEST_F(ServiceTest, ARunningServiceIsRemovedOnceItStops) {
    SC_HANDLE service = Create(L"Helper", HelperImage("serve"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    // Deleting a running service succeeds but only marks the record. Until the service stops,
    // another delete, a new record of the same name and a start all give the marked-for-delete
    // error; for the start, it takes the place of "already running".
    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(Create(L"Helper", HelperImage("serve")), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    SERVICE_STATUS status{};
    // A marked service still takes the stop control, which is what lets the record go.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    auto end = std::chrono::steady_clock::now() + 30s;
    SC_HANDLE reopened = nullptr;
    // The open comes first in the condition, so a null result ends the loop without reading the
    // clock, and GetLastError below still belongs to that open. A handle that did open is closed
    // before the next try.
    while ((reopened = OpenServiceW(manager_, L"Helper", SERVICE_QUERY_STATUS)) != nullptr &&
           std::chrono::steady_clock::now() < end) {
        CloseServiceHandle(reopened);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reopened, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, TheDispatcherConnectsOnlyInAProcessThatTheManagerStarted) {
    std::string helper = SERVICE_HELPER_PATH;
    // The helper prints GetLastError when the dispatcher refuses it; 1063 is
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
    EXPECT_EQ(RunCommand(helper + " plain").output, "1063\n");
    // A marker in the environment alone is not enough: the manager must have started this process.
    ASSERT_NE(Create(L"Helper", HelperImage("serve")), nullptr);
    EXPECT_EQ(RunCommand("TESMIRA_SERVICE_NAME=Helper " + helper + " plain").output, "1063\n");

    // The test process is no service, so registering a handler fails even though a record named
    // Helper exists.
    EXPECT_EQ(RegisterServiceCtrlHandlerW(L"Helper", [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, TheAdminToolSpeaksTheWindowsToolsWords) {
    std::string sc = SC_PATH;
    CommandResult missing = RunCommand(sc + " query Nothing");
    EXPECT_NE(missing.exitCode, 0);
    // 1060 is ERROR_SERVICE_DOES_NOT_EXIST; 1062, expected after the second stop below, is
    // ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_NE(missing.output.find("[SC] OpenService FAILED 1060:"), std::string::npos) << missing.output;

    ASSERT_NE(Create(L"Helper", HelperImage("serve")), nullptr);
    CommandResult query = RunCommand(sc + " query Helper");
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_NE(query.output.find("STATE              : 1  STOPPED"), std::string::npos) << query.output;

    CommandResult start = RunCommand(sc + " start Helper");
    EXPECT_EQ(start.exitCode, 0) << start.output;
    EXPECT_NE(start.output.find("STATE              : 4  RUNNING"), std::string::npos) << start.output;
    // The words follow the controls the helper accepts: in "serve" mode that is stop without
    // shutdown. In "log" mode it accepts both.
    EXPECT_NE(start.output.find("(STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)"), std::string::npos) << start.output;

    CommandResult stop = RunCommand(sc + " stop Helper");
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    // The stop command's own output already shows the final state, with no polling needed here.
    EXPECT_NE(stop.output.find("STATE              : 1  STOPPED"), std::string::npos) << stop.output;

    CommandResult again = RunCommand(sc + " stop Helper");
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.output.find("[SC] ControlService FAILED 1062:"), std::string::npos) << again.output;

    CommandResult del = RunCommand(sc + " delete Helper");
    EXPECT_EQ(del.exitCode, 0);
    EXPECT_NE(del.output.find("[SC] DeleteService SUCCESS"), std::string::npos);
    EXPECT_NE(RunCommand(sc + " qc Helper").exitCode, 0);
    EXPECT_NE(RunCommand(sc + " frobnicate Helper").exitCode, 0);
}

TEST_F(ServiceTest, MachineStartStartsTheAutomaticServicesInDependencyOrderAndMachineStopShutsThemDown) {
    const std::string sc = SC_PATH;
    // Helpers in "log" mode append to this one file, so its lines give the order of events across
    // all their processes.
    const std::string log = root_.path() + "/helper-log.txt";
    // Alpha comes first by name but depends on Zulu; both depend on a service that is not
    // there (as the platform's own services are not). Manual is started by hand only.
    ASSERT_NE(Create(L"Alpha", HelperImage("log"), SERVICE_AUTO_START, L"Zulu\0RPCSS\0"), nullptr);
    ASSERT_NE(Create(L"Zulu", HelperImage("log"), SERVICE_AUTO_START, L"RPCSS\0"), nullptr);
    SC_HANDLE manual = Create(L"Manual", HelperImage("log"), SERVICE_DEMAND_START);
    ASSERT_NE(manual, nullptr);

    CommandResult start = RunCommand(sc + " autostart");
    EXPECT_EQ(start.exitCode, 0) << start.output;
    // An exact comparison, so it proves the order and also that neither Manual nor the absent
    // RPCSS is mentioned.
    EXPECT_EQ(start.output, "[SC] Zulu: RUNNING\n[SC] Alpha: RUNNING\n");
    // No polling is needed: the helper logs its start before it reports running.
    EXPECT_EQ(testsupport::ReadWholeTextFile(log), "start Zulu\nstart Alpha\n");
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(manual, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    // Again: what runs is left running, nothing starts twice.
    EXPECT_EQ(RunCommand(sc + " autostart").exitCode, 0);
    EXPECT_EQ(testsupport::ReadWholeTextFile(log), "start Zulu\nstart Alpha\n");

    // The dependent gets the shutdown control first, and has ended before the next one gets it.
    CommandResult stop = RunCommand(sc + " shutdown");
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_EQ(stop.output, "[SC] Alpha: STOPPED\n[SC] Zulu: STOPPED\n");
    // 5 is SERVICE_CONTROL_SHUTDOWN. The handler logs the control before it reports stop pending,
    // so both lines are there once the services have stopped.
    EXPECT_EQ(testsupport::ReadWholeTextFile(log),
              "start Zulu\nstart Alpha\ncontrol Alpha 5\ncontrol Zulu 5\n");
    for (SC_HANDLE service : created_) {
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    }
    EXPECT_EQ(RunCommand(sc + " shutdown").output, "");  // nothing runs any more
}

TEST_F(ServiceTest, MachineStartLeavesOutTheDependentsOfAServiceThatDidNotStart) {
    ASSERT_NE(Create(L"Broken", L"/no/such/program", SERVICE_AUTO_START), nullptr);
    // A dependency that has a record but fails to start holds this service back, unlike RPCSS in
    // the test above, which has no record and is passed over.
    ASSERT_NE(Create(L"NeedsBroken", HelperImage("log"), SERVICE_AUTO_START, L"Broken\0"), nullptr);
    ASSERT_NE(Create(L"Alone", HelperImage("log"), SERVICE_AUTO_START), nullptr);
    CommandResult start = RunCommand(std::string(SC_PATH) + " autostart");
    EXPECT_EQ(start.exitCode, 2) << start.output;  // the first failure: the missing program
    // Alone and Broken do not depend on each other, so the lines are searched for singly and their
    // order is left open.
    EXPECT_NE(start.output.find("[SC] Alone: RUNNING\n"), std::string::npos) << start.output;
    EXPECT_NE(start.output.find("[SC] Broken FAILED 2:"), std::string::npos) << start.output;
    // 1068 is ERROR_SERVICE_DEPENDENCY_FAIL: the service is reported as failed without its program
    // being run, which the log below confirms.
    EXPECT_NE(start.output.find("[SC] NeedsBroken FAILED 1068:"), std::string::npos) << start.output;
    EXPECT_EQ(testsupport::ReadWholeTextFile(root_.path() + "/helper-log.txt"), "start Alone\n");
}

TEST(BootUnit, InstallWritesTheUnitThatRunsThisTreesCommandsAndRemoveTakesItAway) {
    testsupport::TempRoot root;
    const std::string folder = root.path() + "/units";
    const std::string unit = folder + "/tesmira-services.service";
    // UNIT_DIR points the script at a folder under the temporary root, so the machine's real units
    // are not touched.
    const std::string script = std::string("UNIT_DIR='") + folder + "' bash " + BOOT_UNIT_SCRIPT;
    CommandResult install = RunCommand(script + " install " + SC_PATH);
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const std::string text = testsupport::ReadWholeTextFile(unit);
    // The '-' in ExecStart makes systemd accept a failing exit code, which autostart gives when
    // even one service fails. RemainAfterExit keeps the oneshot unit active after that command
    // ends, so that ExecStop is run when the machine goes down.
    for (const std::string& line : {"Environment=TESMIRA_ROOT=" + root.path() + "\n",
                                    "ExecStart=-" + std::string(SC_PATH) + " autostart\n",
                                    "ExecStop=" + std::string(SC_PATH) + " shutdown\n", std::string("Type=oneshot\n"),
                                    std::string("RemainAfterExit=yes\n"), std::string("WantedBy=multi-user.target\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find('@'), std::string::npos) << text;  // every place filled in

    EXPECT_EQ(RunCommand(script + " remove").exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(unit));
    // A refused install must not leave a unit file behind.
    EXPECT_NE(RunCommand(script + " install /no/such/sc").exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(unit));
}

// The marker for "nothing seen" is -1 because CTRL_C_EVENT is itself 0. Atomic, since the test
// polls it while the handler may run on another thread.
std::atomic<int> gCtrlSeen{-1};

// Returning TRUE marks the event as handled, so the default handler, which would end the process,
// is not reached.
BOOL Swallow(DWORD type) {
    gCtrlSeen = static_cast<int>(type);
    return TRUE;
}

TEST(ConsoleCtrl, SignalsFromOutsideReachTheHandlerInsteadOfEndingTheProcess) {
    // Must come before the signals are sent: the default action of SIGTERM and SIGINT would end
    // the whole test program.
    ASSERT_TRUE(SetConsoleCtrlHandler(Swallow, TRUE));
    for (auto [sig, type] : {std::pair{SIGTERM, CTRL_SHUTDOWN_EVENT}, {SIGINT, CTRL_C_EVENT}}) {
        // Without this reset the second round would find the first round's value and stop waiting
        // at once.
        gCtrlSeen = -1;
        kill(getpid(), sig);
        auto end = std::chrono::steady_clock::now() + 10s;
        while (gCtrlSeen == -1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(gCtrlSeen, static_cast<int>(type));
    }
    EXPECT_TRUE(SetConsoleCtrlHandler(Swallow, FALSE));
    // The handler was added once and has just been removed, so a second removal finds nothing and
    // fails.
    EXPECT_FALSE(SetConsoleCtrlHandler(Swallow, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
