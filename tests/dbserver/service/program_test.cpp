// The built TesmiraDbServer and sc, run as an administrator would run them, each case with
// a machine root of its own.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/utf16.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry_api.h"
#include "tests/platform/service/run_command.h"
#include "tests/support/child_process.h"
#include "tests/support/core_dumps.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = DBSERVER_PATH;
const std::string kSc = SC_PATH;
// This key is read under HKEY_CLASSES_ROOT; the two below it belong to HKEY_LOCAL_MACHINE.
constexpr wchar_t kAppIdKey[] = L"AppID\\{ED9C104F-0B61-4E52-9B5C-011910E7B3FA}";
constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VELTRANO VLT Database Server";
constexpr wchar_t kMailServiceKey[] = L"Software\\Veltrano\\Applications\\Stacklyn Enterprise\\MailService";

using testsupport::CommandResult;
using testsupport::Eventually;

CommandResult Shell(const std::string& command) { return testsupport::RunCommand(command, false); }

// A null `value` reads the key's default value. The result is nullopt when the key or value is
// missing, when the type is not REG_SZ, and when the data does not fit in 4096 bytes, so a
// comparison with a string fails in each of these cases.
std::optional<std::wstring> ReadString(HKEY root, const wchar_t* key, const wchar_t* value) {
    BYTE data[4096];
    DWORD size = sizeof data;
    if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return std::nullopt;
    return platform::RegStringText(data, size);
}

// Keeps a missing value apart from a stored 0: the first gives nullopt, the second 0.
std::optional<DWORD> ReadDword(HKEY root, const wchar_t* key, const wchar_t* value) {
    DWORD data = 0, size = sizeof data;
    if (RegGetValueW(root, key, value, RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS) return std::nullopt;
    return data;
}

// A failed open of whatever kind counts as absent. An opened key is closed again, so the check
// leaves no handle behind.
bool KeyExists(HKEY root, const wchar_t* key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

// SHSetValueW makes the key if it is not there yet. A failed ASSERT_EQ marks the case as failed
// but returns from this helper only, so the case itself goes on.
void SetDword(const wchar_t* value, DWORD data) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKey, value, REG_DWORD, &data, sizeof data), ERROR_SUCCESS);
}

std::string ReadFile(const std::string& path) { return testsupport::ReadWholeTextFile(path); }

// The program started bare, its standard output going to a file.
// The program as a plain process, its standard output in a file.
class PlainProcess : public testsupport::ChildProcess {
public:
    // The base class is built first and starts the process, so it gets the parameter: outputPath_
    // is not set at that moment. Standard error is dropped, which lets the cases compare the
    // output file exactly.
    explicit PlainProcess(const std::string& outputPath)
        : ChildProcess(kProgram, {}, outputPath, "/dev/null"), outputPath_(outputPath) {}
    // Reads the whole file afresh at each call, so it can be polled while the process is still
    // writing.
    bool Printed(const std::string& text) const { return ReadFile(outputPath_).find(text) != std::string::npos; }
    std::string Output() const { return ReadFile(outputPath_); }

private:
    std::string outputPath_;
};

class ProgramTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, and before root_ is destroyed, so sc still finds the machine
    // root in which the case installed its service.
    void TearDown() override {
        // A service started by a case ends with it.
        CommandResult query = Shell(kSc + " query TesmiraDbServer");
        // A service that is stopped or not installed does not report RUNNING and is left alone.
        if (query.output.find("RUNNING") != std::string::npos) Shell(kSc + " stop TesmiraDbServer");
    }
    // The test framework builds a new fixture object for each case, so registrations and logs do
    // not carry over from one case to the next.
    testsupport::TempRoot root_;
};

// The steps build on each other: every switch acts on the registrations the one before it left, so
// their order is part of the test.
TEST_F(ProgramTest, ServiceRegistersAndInstallsAndTheOtherSwitchesUndoIt) {
    // Without any registration the program ends at once with the failed open's code.
    CommandResult bare = Shell(kProgram);
    // 2 is ERROR_FILE_NOT_FOUND, which is what opening a key that does not exist gives.
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_EQ(bare.output, "");

    ASSERT_EQ(Shell(kProgram + " -Service").exitCode, 0);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, nullptr), L"TesmiraDbServer");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, L"LocalService"), L"TesmiraDbServer");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, L"ServiceParameters"), L"-Service");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"AppID\\TesmiraDbServer.EXE", L"AppID"),
              L"{ED9C104F-0B61-4E52-9B5C-011910E7B3FA}");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"TypeLib\\{6A11A26F-44B4-47F9-A8BF-26B9A7C1D5F8}\\1.0\\0\\win64", nullptr),
              platform::FromUtf8(kProgram));
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kEventSourceKey, L"EventMessageFile"), platform::FromUtf8(kProgram));
    // The three event types added up: error 1, warning 2 and information 4.
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kEventSourceKey, L"TypesSupported"), 7u);

    CommandResult qc = Shell(kSc + " qc TesmiraDbServer");
    EXPECT_EQ(qc.exitCode, 0);
    // The lines are matched with their exact padding, as scripts that read sc's output may depend
    // on it. The program path must stand in quotes, so that a path with spaces would still be one
    // word.
    for (const std::string& line : std::vector<std::string>{"TYPE               : 10  WIN32_OWN_PROCESS", "START_TYPE         : 2   AUTO_START",
          "ERROR_CONTROL      : 1   NORMAL", "BINARY_PATH_NAME   : \"" + kProgram + "\"",
          "DISPLAY_NAME       : VELTRANO VLT Database Server", "DEPENDENCIES       : RPCSS",
          "SERVICE_START_NAME : LocalSystem"})
        EXPECT_NE(qc.output.find(line), std::string::npos) << line << "\n" << qc.output;

    // RegServer: a plain process from now on, without the service.
    ASSERT_EQ(Shell(kProgram + " /regserver").exitCode, 0);
    EXPECT_NE(Shell(kSc + " qc TesmiraDbServer").exitCode, 0);
    // COM starts a server as a service when LocalService is set, so a value left over from
    // -Service would point to a service that is gone. The default value beside it has to survive.
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, L"LocalService"), std::nullopt);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, nullptr), L"TesmiraDbServer");

    // UnregServer: the AppID keys and the service go, the event source stays.
    ASSERT_EQ(Shell(kProgram + " -Service").exitCode, 0);
    ASSERT_EQ(Shell(kProgram + " -UnregServer").exitCode, 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AppID\\TesmiraDbServer.EXE"));
    // Looks for the key above the version number, so the whole type library entry must be gone and
    // not just its 1.0 branch.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\{6A11A26F-44B4-47F9-A8BF-26B9A7C1D5F8}"));
    EXPECT_NE(Shell(kSc + " qc TesmiraDbServer").exitCode, 0);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kEventSourceKey));

    // A switch with something after it is no switch: the program starts instead, and
    // without its AppID key it ends with that error.
    EXPECT_EQ(Shell(kProgram + " -Service x").exitCode, 2);
}

TEST_F(ProgramTest, TheServiceStartsAndStopsUnderTheServiceManager) {
    ASSERT_EQ(Shell(kProgram + " -Service").exitCode, 0);
    CommandResult start = Shell(kSc + " start TesmiraDbServer");
    ASSERT_EQ(start.exitCode, 0) << start.output;
    // The state is taken from the output of the start command itself, without polling: sc has to
    // wait until the service runs before it returns.
    EXPECT_NE(start.output.find("STATE              : 4  RUNNING"), std::string::npos) << start.output;
    EXPECT_NE(ReadFile(platform::EventLogPath()).find("\"text\":\"Service started\""), std::string::npos);

    auto began = std::chrono::steady_clock::now();
    CommandResult stop = Shell(kSc + " stop TesmiraDbServer");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    ASSERT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_NE(stop.output.find("STATE              : 1  STOPPED"), std::string::npos) << stop.output;
    std::string log = ReadFile(platform::EventLogPath());
    size_t started = log.find("\"text\":\"Service started\"");
    size_t quit = log.find("\"text\":\"Main thread received quit message\"");
    size_t stopped = log.find("\"text\":\"Service stopped\"");
    // Checking the last entry is enough. npos is the largest size_t, so if "Service started" or
    // the quit message were missing, one of the two comparisons below would fail.
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, quit);
    EXPECT_LT(quit, stopped);
    EXPECT_NE(log.find("\"source\":\"VELTRANO VLT Database Server\""), std::string::npos);

    // Installing again over a running service stops it and makes it anew.
    ASSERT_EQ(Shell(kSc + " start TesmiraDbServer").exitCode, 0);
    // The service is running at this point, so the installer has to stop it before it can replace
    // it.
    ASSERT_EQ(Shell(kProgram + " -Service").exitCode, 0);
    CommandResult query = Shell(kSc + " query TesmiraDbServer");
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_NE(query.output.find("STATE              : 1  STOPPED"), std::string::npos) << query.output;
    log = ReadFile(platform::EventLogPath());
    // The search begins just past the first stop's entry; without the offset it would find that
    // one again and prove nothing about the second stop.
    EXPECT_NE(log.find("\"text\":\"Service stopped\"", stopped + 1), std::string::npos) << log;
}

TEST_F(ProgramTest, AHiveFileThatIsNoHiveStopsTheStartNamingTheFileAndIsLeftAsItIs) {
    ASSERT_EQ(Shell(kProgram + " -Service").exitCode, 0);
    const std::string hive = root_.path() + "/registry/machine.db";
    // The registration above has made the hive file, and truncate fails on a missing file. The
    // case is thus about a hive that is present but empty, not about a first start without one.
    ASSERT_EQ(truncate(hive.c_str(), 0), 0);
    CommandResult start = testsupport::RunCommand(kProgram);
    EXPECT_NE(start.exitCode, 0);
    EXPECT_NE(start.output.find("TesmiraDbServer: The registry hive \"" + hive +
                                "\" cannot be read as a hive (the file is empty): restore it from a backup"),
              std::string::npos)
        << start.output;
    // The file must still be empty: a start that wrote a fresh hive here would destroy what is
    // left of a damaged one.
    EXPECT_EQ(ReadFile(hive), "");
}

TEST_F(ProgramTest, MachineStartStartsTheServiceAndMachineStopShutsItDown) {
    ASSERT_EQ(Shell(kProgram + " -Service").exitCode, 0);
    CommandResult start = Shell(kSc + " autostart");
    ASSERT_EQ(start.exitCode, 0) << start.output;
    // The whole output is compared, so the service must be the only one started, and it must have
    // reached RUNNING by the time sc returns.
    EXPECT_EQ(start.output, "[SC] TesmiraDbServer: RUNNING\n");
    CommandResult stop = Shell(kSc + " shutdown");
    ASSERT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_EQ(stop.output, "[SC] TesmiraDbServer: STOPPED\n");
    const std::string log = ReadFile(platform::EventLogPath());
    const size_t quit = log.find("\"text\":\"Main thread received quit message\"");
    EXPECT_NE(quit, std::string::npos) << log;
    // Searching from the quit message on proves the order. If that message is missing, the search
    // starts at npos and finds nothing, so this check fails as well.
    EXPECT_NE(log.find("\"text\":\"Service stopped\"", quit), std::string::npos) << log;
    // The module logs this text for a control code it does not know, so its absence shows that the
    // shutdown request was recognised.
    EXPECT_EQ(log.find("Bad service request"), std::string::npos) << log;
}

TEST_F(ProgramTest, APlainProcessWritesItsEventsOnStandardOutputAndStopsOnASignal) {
    ASSERT_EQ(Shell(kProgram + " -RegServer").exitCode, 0);
    // Each signal gets a new process on the same output file. The exact comparison at the end of
    // the second round therefore needs the file to start empty again.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        PlainProcess process(root_.path() + "/plain.out");
        // Waits until the run has begun; a signal sent earlier would test the start and not an
        // orderly stop.
        ASSERT_TRUE(Eventually([&] { return process.Printed("Service started\n"); }, 30s)) << process.Output();
        EXPECT_EQ(process.Stop(sig), 0);
        // A plain process prints no "Service stopped" line, unlike a service, which logs one.
        EXPECT_EQ(process.Output(), "Service started\nMain thread received quit message\n");
    }
}

// The service registration is in place here, unlike in the case above, but nothing started the
// program through the service manager. It has to notice that and run as a plain process instead of
// failing.
TEST_F(ProgramTest, AProgramNotStartedByTheServiceManagerRunsAsAPlainProcess) {
    ASSERT_EQ(Shell(kProgram + " -Service").exitCode, 0);
    PlainProcess process(root_.path() + "/plain.out");
    ASSERT_TRUE(Eventually([&] { return process.Printed("Service started\n"); }, 30s)) << process.Output();
    // It holds the SQL password: no core file, no reading of its memory by other processes.
    EXPECT_TRUE(testsupport::KeptOutOfCoreDumps(process.pid()));
    // The memory check above needs a live process, so the stop comes after it.
    EXPECT_EQ(process.Stop(SIGTERM), 0);
    EXPECT_EQ(process.Output(), "Service started\nMain thread received quit message\n");
}

TEST_F(ProgramTest, WithLogOnTheTraceFileRecordsTheWaitLoop) {
    ASSERT_EQ(Shell(kProgram + " -RegServer").exitCode, 0);
    SetDword(L"Log", 1);
    // The settings are written before the start, so the program finds them when it reads its
    // settings. The short intervals make the wait loop time out well within the 30 seconds allowed
    // below.
    SetDword(L"PollInterval", 1);
    SetDword(L"EventPollInterval", 1);
    SetDword(L"CheckVaultsInterval", 1);
    std::string trace = root_.path() + "/log/DbServerLog.txt";
    PlainProcess process(root_.path() + "/plain.out");
    // The stop must not come before the loop has gone round once, or the "Wait timeout" line
    // expected below might never be written.
    ASSERT_TRUE(Eventually([&] { return ReadFile(trace).find("Wait timeout") != std::string::npos; }, 30s))
        << ReadFile(trace);
    EXPECT_EQ(process.Stop(SIGTERM), 0);

    std::string text = ReadFile(trace);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(text.rfind("**** Opened ****\n", 0), 0u) << text;
    // 17 is the length of the closing line with its line break: 4 + 1 + 6 + 1 + 4 + 1.
    EXPECT_EQ(text.substr(text.size() - 17), "**** Closed ****\n") << text;
    std::istringstream lines(text);
    int stamped = 0;
    for (std::string line; std::getline(lines, line);) {
        // The opening and closing marks carry no time stamp.
        if (line.rfind("****", 0) == 0) continue;
        // The stamp fills characters 0 to 18, with a '-' at index 4 as after a four-digit year; ":
        // " at 19 and 20 parts it from the message.
        EXPECT_EQ(line[4], '-') << line;
        EXPECT_EQ(line.substr(19, 2), ": ") << line;
        ++stamped;
    }
    // At least one stamped line for each of the five messages looked for below.
    EXPECT_GE(stamped, 5);
    // The ": " in front and the line break behind pin the whole message, so a longer line that
    // merely contains the words does not count.
    for (const char* expected : {": Reading settings\n", ": Starting wait\n", ": Woke up\n", ": Wait timeout\n",
                                 ": Mainthreadproc terminating\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

}  // namespace
