// sc: the service administration tool, with the commands and words of the Windows tool.
//   sc query NAME | sc qc NAME | sc start NAME [ARGS...] | sc stop NAME | sc delete NAME
// start and stop wait (at most 60 seconds) for the service to reach its end state and show
// that status. The exit code is 0 on success, else the Windows error code (its low 8 bits,
// or 1 where those are 0); the error is shown with its number.
// Two commands of its own do what the service manager does when the machine starts and
// stops (see platform/service/machine_start.h), one line per service:
//   sc autostart   starts the automatic-start services in their dependency order;
//   sc shutdown    sends the running services the shutdown control and waits for each.
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/service/machine_start.h"
#include "platform/service/scoped_sc_handle.h"
#include "platform/service/service.h"
#include "platform/service/service_store.h"

namespace {

// Counted afresh from the start of each WaitFor call. Running out of it is not reported as a
// failure, so callers must look at the state they got back.
constexpr auto kWaitBound = std::chrono::seconds(60);

// Gives the message for a code as a static string. A code outside the table gives an empty string,
// not null, so it can go straight to a %s; the callers print the number beside it.
const char* ErrorText(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
        case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_INVALID_HANDLE: return "The handle is invalid.";
        case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
        case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
        case ERROR_BAD_EXE_FORMAT: return "The program is not a valid application.";
        case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond to the start or control request in a timely fashion.";
        case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
        case ERROR_SERVICE_DISABLED:
            return "The service cannot be started, either because it is disabled or because it has no enabled "
                   "devices associated with it.";
        case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
        case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
        case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
        case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
        case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
        default: return "";
    }
}

// An exit status keeps just 8 bits, so a nonzero code must not be cut down to 0 and pass for
// success. For example 1060 is 0x424, which gives 0x24 = 36, while 1024 is 0x400, whose low byte
// is 0, so it gives 1.
int ExitCodeOf(DWORD code) {
    if (code == 0) return 0;
    return (code & 0xFF) ? static_cast<int>(code & 0xFF) : 1;
}

// Reports a failed call and returns the exit code, so that callers can write "return Failed(...)".
// GetLastError is evaluated as its argument, before the handles in main are closed on return, so
// closing them cannot replace the code.
int Failed(const char* call, DWORD code) {
    std::printf("[SC] %s FAILED %u:\n\n%s\n\n", call, code, ErrorText(code));
    // stdout may be buffered; flushing it first keeps the two messages in order when both streams
    // go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "sc: %s failed with error %u\n", call, code);
    return ExitCodeOf(code);
}

// An unknown state gives an empty word; PrintStatus still shows its number.
const char* StateWord(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "";
    }
}

// The interactive bit can be set beside a type, so it is masked off before the switch and added as
// a suffix afterwards. For example 0x110 becomes 0x10 and gives "WIN32_OWN_PROCESS (interactive)".
// A value that matches no single type, such as 0x30 or 0, gives "WIN32".
std::string TypeWords(DWORD type) {
    std::string words;
    switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
        case SERVICE_KERNEL_DRIVER: words = "KERNEL_DRIVER"; break;
        case SERVICE_FILE_SYSTEM_DRIVER: words = "FILE_SYSTEM_DRIVER"; break;
        case SERVICE_WIN32_OWN_PROCESS: words = "WIN32_OWN_PROCESS"; break;
        case SERVICE_WIN32_SHARE_PROCESS: words = "WIN32_SHARE_PROCESS"; break;
        default: words = "WIN32"; break;
    }
    if (type & SERVICE_INTERACTIVE_PROCESS) words += " (interactive)";
    return words;
}

const char* StartWords(DWORD start) {
    switch (start) {
        case SERVICE_BOOT_START: return "BOOT_START";
        case SERVICE_SYSTEM_START: return "SYSTEM_START";
        case SERVICE_AUTO_START: return "AUTO_START";
        case SERVICE_DEMAND_START: return "DEMAND_START";
        case SERVICE_DISABLED: return "DISABLED";
        default: return "";
    }
}

const char* ErrorControlWords(DWORD control) {
    switch (control) {
        case SERVICE_ERROR_IGNORE: return "IGNORE";
        case SERVICE_ERROR_NORMAL: return "NORMAL";
        case SERVICE_ERROR_SEVERE: return "SEVERE";
        case SERVICE_ERROR_CRITICAL: return "CRITICAL";
        default: return "";
    }
}

// Prints the status block for query, start and stop. Of these, start alone passes withPid and gets
// the two extra lines.
void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& s, bool withPid) {
    // A stopped service takes no controls, so whatever mask its record still holds is shown as
    // none accepted.
    DWORD accepted = s.dwCurrentState == SERVICE_STOPPED ? 0 : s.dwControlsAccepted;
    std::printf("\nSERVICE_NAME: %s \n", name.c_str());
    std::printf("        TYPE               : %x  %s  \n", s.dwServiceType, TypeWords(s.dwServiceType).c_str());
    std::printf("        STATE              : %u  %s \n", s.dwCurrentState, StateWord(s.dwCurrentState));
    // Each word comes from one bit of the mask: 0x5 prints STOPPABLE, NOT_PAUSABLE,
    // ACCEPTS_SHUTDOWN.
    std::printf("                                (%s, %s, %s)\n",
                accepted & SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE",
                accepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE",
                accepted & SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    // The same value in decimal and hexadecimal, for example 1067 (0x42b).
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode,
                s.dwServiceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
    std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
    if (withPid) {
        std::printf("        PID                : %u\n", s.dwProcessId);
        std::printf("        FLAGS              : \n");
    }
    std::fflush(stdout);
}

// The buffer is the whole structure, so the size written to `needed` is not looked at. On false
// the last error is still that of the query, and callers read it with GetLastError.
bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status), sizeof *status,
                                &needed) != FALSE;
}

// Polls until `done` holds or the bound has passed; false on a failed query.
template <typename Done>
bool WaitFor(SC_HANDLE service, SERVICE_STATUS_PROCESS* status, Done done) {
    // The steady clock is not moved by changes to the system time, so these can neither shorten
    // nor stretch the wait.
    auto end = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
        // The query comes before the test of the time, so `status` is filled at least once and
        // holds the latest answer whenever this returns true.
        if (!Query(service, status)) return false;
        // True means either that `done` holds or that time ran out; the caller tells them apart by
        // the state in `status`.
        if (done(*status) || std::chrono::steady_clock::now() >= end) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The text goes to stderr, and the result is the exit code for a wrong parameter, 87, so a
// mistyped command does not look like success to a script.
int Usage() {
    std::fprintf(stderr,
                 "DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
                 "        Service Control Manager and services.\nUSAGE:\n"
                 "        sc query|qc|start|stop|delete [service name] ...\n"
                 "        sc autostart|shutdown\n");
    return ExitCodeOf(ERROR_INVALID_PARAMETER);
}

// One line per service, and the exit code of the first failure.
int Outcomes(const std::vector<platform::ServiceOutcome>& outcomes, const char* done) {
    // Stays 0 until the first failure. ExitCodeOf never turns a nonzero error into 0, so 0 here
    // reliably means that nothing has failed yet.
    int code = 0;
    for (const auto& [name, error] : outcomes) {
        const std::string text = platform::ToUtf8(name);
        if (error == 0) {
            std::printf("[SC] %s: %s\n", text.c_str(), done);
            continue;
        }
        // This code has no entry in ErrorText, so its message is supplied here.
        const char* reason = error == platform::ERROR_SERVICE_DEPENDENCY_FAIL
                                 ? "The dependency service or group failed to start."
                                 : ErrorText(error);
        std::printf("[SC] %s FAILED %u:\n\n%s\n\n", text.c_str(), error, reason);
        // Later failures are printed but leave the code alone: outcomes 0, 1058, 1053 return 34,
        // the low byte of 1058 (0x422).
        if (code == 0) code = ExitCodeOf(error);
    }
    std::fflush(stdout);
    return code;
}

// Asks twice: first for the size, then for the data.
int QueryConfig(SC_HANDLE service, const std::string& name) {
    DWORD needed = 0;
    // Expected to fail and put the size in `needed`. If it fails for another reason, `needed` can
    // stay 0; the buffer then has the size of the bare structure and the second call reports the
    // error.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    // The strings of the configuration lie in this same buffer behind the structure, so the buffer
    // must live, and not be resized, until the last line is printed.
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
    if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed))
        return Failed("QueryServiceConfig", GetLastError());
    // Turns a null string into an empty one, so that each field can be printed without a test of
    // its own.
    auto text = [](LPCWSTR s) { return platform::ToUtf8(s ? s : L""); };
    std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %x  %s \n", config->dwServiceType,
                TypeWords(config->dwServiceType).c_str());
    std::printf("        START_TYPE         : %u   %s\n", config->dwStartType, StartWords(config->dwStartType));
    std::printf("        ERROR_CONTROL      : %u   %s\n", config->dwErrorControl,
                ErrorControlWords(config->dwErrorControl));
    std::printf("        BINARY_PATH_NAME   : %s\n", text(config->lpBinaryPathName).c_str());
    std::printf("        LOAD_ORDER_GROUP   : %s\n", text(config->lpLoadOrderGroup).c_str());
    std::printf("        TAG                : %u\n", config->dwTagId);
    std::printf("        DISPLAY_NAME       : %s\n", text(config->lpDisplayName).c_str());
    bool first = true;
    // The list is a run of terminated names ended by an empty one. For A\0B\0\0 the pointer goes
    // from offset 0 to 2 to 4, where it finds the last terminator and stops. A null pointer and an
    // empty list both skip the loop.
    for (LPCWSTR dep = config->lpDependencies; dep && *dep; dep += std::wcslen(dep) + 1) {
        std::printf("%s%s\n", first ? "        DEPENDENCIES       : " : "                           : ",
                    text(dep).c_str());
        first = false;
    }
    // `first` is still set when no name was printed, so the heading appears with an empty value.
    if (first) std::printf("        DEPENDENCIES       : \n");
    std::printf("        SERVICE_START_NAME : %s\n", text(config->lpServiceStartName).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A leading \\server names the machine; only this one is served.
    if (!args.empty() && args[0].rfind("\\\\", 0) == 0) {
        std::printf("[SC] OpenSCManager FAILED %u:\n\n%s\n\n", ERROR_INVALID_PARAMETER,
                    ErrorText(ERROR_INVALID_PARAMETER));
        return ExitCodeOf(ERROR_INVALID_PARAMETER);
    }
    // Matches on exactly one word. With a second word, as in "sc autostart NAME", the command
    // falls through to the list of commands below, is not found there and ends in Usage.
    if (args.size() == 1 && args[0] == "autostart") return Outcomes(platform::StartAutomaticServices(), "RUNNING");
    if (args.size() == 1 && args[0] == "shutdown") return Outcomes(platform::ShutDownServices(), "STOPPED");
    if (args.size() < 2) return Usage();
    const std::string& command = args[0];
    const std::string& name = args[1];
    std::wstring wideName = platform::FromUtf8(name);

    // Asks for no more rights than the command needs, since the calls below are checked against
    // them. Start and stop also need the right to query, because both poll the status afterwards;
    // without it the request would be sent and the wait would then fail.
    DWORD access = 0;
    if (command == "query") access = SERVICE_QUERY_STATUS;
    else if (command == "qc") access = SERVICE_QUERY_CONFIG;
    else if (command == "start") access = SERVICE_START | SERVICE_QUERY_STATUS;
    else if (command == "stop") access = SERVICE_STOP | SERVICE_QUERY_STATUS;
    else if (command == "delete") access = DELETE;
    else return Usage();
    // Extra words have a meaning for start alone, where they become the arguments of the service.
    if (command != "start" && args.size() != 2) return Usage();

    // Declared before `service`, so it is destroyed after it: the service handle is closed first.
    platform::ScopedScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) return Failed("OpenSCManager", GetLastError());
    platform::ScopedScHandle service(OpenServiceW(manager.get(), wideName.c_str(), access));
    if (!service.get()) return Failed("OpenService", GetLastError());

    SERVICE_STATUS_PROCESS status{};
    if (command == "query") {
        if (!Query(service.get(), &status)) return Failed("QueryService", GetLastError());
        PrintStatus(name, status, false);
        return 0;
    }
    if (command == "qc") return QueryConfig(service.get(), name);
    if (command == "delete") {
        if (!DeleteService(service.get())) return Failed("DeleteService", GetLastError());
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    if (command == "start") {
        // Holds the converted text that `pointers` refers to, so it must outlive the StartServiceW
        // call.
        std::vector<std::wstring> startArgs;
        for (size_t i = 2; i < args.size(); ++i) startArgs.push_back(platform::FromUtf8(args[i]));
        std::vector<LPCWSTR> pointers;
        // A separate loop, run once `startArgs` is complete: growing that vector moves its
        // strings, and pointers taken earlier could dangle. "sc start NAME a b" passes two
        // pointers, to a and b; the name is not among them.
        for (auto& a : startArgs) pointers.push_back(a.c_str());
        if (!StartServiceW(service.get(), static_cast<DWORD>(pointers.size()), pointers.data()))
            return Failed("StartService", GetLastError());
        // Any state but START_PENDING ends the wait, so a service that stops or dies while
        // starting is shown at once and does not use up the whole bound.
        if (!WaitFor(service.get(), &status, [](const SERVICE_STATUS_PROCESS& s) {
                return s.dwCurrentState != SERVICE_START_PENDING;
            }))
            return Failed("QueryService", GetLastError());
        PrintStatus(name, status, true);
        if (status.dwCurrentState == SERVICE_RUNNING) return 0;
        // Still pending here means the bound ran out: 1053 is 0x41D, so the exit code is 29.
        if (status.dwCurrentState == SERVICE_START_PENDING) return ExitCodeOf(ERROR_SERVICE_REQUEST_TIMEOUT);
        // The service left the pending state without running. Its own exit code is passed on; if
        // that is 0, ERROR_PROCESS_ABORTED takes its place (1067, exit code 43), so a start that
        // did not lead to a running service does not return 0.
        return ExitCodeOf(status.dwWin32ExitCode ? status.dwWin32ExitCode : ERROR_PROCESS_ABORTED);
    }
    // stop
    SERVICE_STATUS reported{};
    // Only posts the request. `reported` is there because the call fills it; it carries no process
    // id, so the status is queried again below.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &reported)) return Failed("ControlService", GetLastError());
    if (!Query(service.get(), &status)) return Failed("QueryService", GetLastError());
    // Kept from before the wait, because a stopped service is reported with process id 0 and the
    // later queries in WaitFor overwrite `status`.
    DWORD pid = status.dwProcessId;
    // Stopped is reported a moment before the process has finished its last writes; wait
    // for the process too, so that what it wrote is complete when this returns.
    if (!WaitFor(service.get(), &status, [&](const SERVICE_STATUS_PROCESS& s) {
            return s.dwCurrentState == SERVICE_STOPPED &&
                   (pid == 0 || platform::service_detail::ProcessStartTime(static_cast<pid_t>(pid)) == 0);
        }))
        return Failed("QueryService", GetLastError());
    PrintStatus(name, status, false);
    return status.dwCurrentState == SERVICE_STOPPED ? 0 : ExitCodeOf(ERROR_SERVICE_REQUEST_TIMEOUT);
}
