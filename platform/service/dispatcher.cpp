// The service side of the service layer: the dispatcher, the control handler and the status.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/service/service.h"
#include "platform/service/service_store.h"

using namespace platform::service_detail;

struct ServiceStatusHandleObject {
    int unused;
};

namespace {

// The address is what counts: it is the handle given out on registration, and SetServiceStatus
// accepts no other.
ServiceStatusHandleObject gStatusHandle{};

// The lock guards the other fields. `name` and `handler` mean something only while `active` is
// set, which also keeps a second dispatcher from running in the process.
struct DispatcherState {
    std::mutex lock;
    bool active = false;
    std::wstring name;
    LPHANDLER_FUNCTION handler = nullptr;
};

DispatcherState& State() {
    static auto* state = new DispatcherState;
    return *state;
}

std::atomic<int> gSignalPipe{-1};

// Runs in signal context, so it only writes one byte for the dispatcher loop to turn into a
// control. The pipe is non-blocking: when it is full the byte is dropped instead of hanging the
// interrupted thread. errno is put back because the signal may land between a failed call and the
// check of its error.
void OnControlSignal(int signal) {
    int saved = errno;
    int fd = gSignalPipe.load();
    if (fd >= 0) {
        char byte = signal == kShutdownSignal ? 'S' : 'T';
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

// Reads items made of a decimal byte count, a colon and that many UTF-8 bytes. "3:a:b0:" gives
// "a:b" and an empty argument, as the count, not a separator, ends each item. Decoding stops at an
// item without a colon or longer than the text left, keeping the arguments before it.
std::vector<std::wstring> DecodeArgs(const char* text) {
    std::vector<std::wstring> args;
    std::string s = text ? text : "";
    size_t pos = 0;
    while (pos < s.size()) {
        size_t colon = s.find(':', pos);
        if (colon == std::string::npos) break;
        size_t length = std::strtoul(s.substr(pos, colon - pos).c_str(), nullptr, 10);
        if (colon + 1 + length > s.size()) break;
        args.push_back(platform::FromUtf8(s.substr(colon + 1, length)));
        pos = colon + 1 + length;
    }
    return args;
}

// The controls that arrived, in order, each once: a repeat of the control just before it
// adds nothing.
std::vector<DWORD> DrainControls(int fd) {
    std::vector<DWORD> controls;
    char buffer[64];
    ssize_t n;
    // Ends when the non-blocking read finds the pipe empty; a blocking descriptor would hang here.
    // The bytes T T S T come out as stop, shutdown, stop.
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            const DWORD control = buffer[i] == 'S' ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_STOP;
            if (controls.empty() || controls.back() != control) controls.push_back(control);
        }
    }
    return controls;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* marker = std::getenv(kServiceNameVariable);
    if (!marker || !*marker) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    std::wstring name = platform::FromUtf8(marker);
    // The marker alone could be inherited or forged: the manager also recorded this very
    // process as the one it started.
    StatusRecord record;
    if (!IsValidServiceName(name) || ReadStatus(name, &record) != ERROR_SUCCESS ||
        record.pid != static_cast<DWORD>(getpid()) || !ProcessAlive(record.pid, record.startTime)) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    DispatcherState& state = State();
    {
        // Test and claim happen under one lock, so of two concurrent callers one gets
        // ERROR_SERVICE_ALREADY_RUNNING. A failure after this point has to give the claim back.
        std::lock_guard guard(state.lock);
        if (state.active) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        state.active = true;
        state.name = name;
        state.handler = nullptr;
    }
    // Decoded before the unsetenv calls, after which the getenv pointer may no longer be used. The
    // service name goes in front, as a service's main function expects it as the first argument.
    std::vector<std::wstring> args = DecodeArgs(std::getenv(kServiceArgsVariable));
    args.insert(args.begin(), name);
    // Programs this service starts are not services.
    unsetenv(kServiceNameVariable);
    unsetenv(kServiceArgsVariable);

    int signalPipe[2], donePipe[2];
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::lock_guard guard(state.lock);
        state.active = false;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (pipe2(donePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(signalPipe[0]);
        close(signalPipe[1]);
        std::lock_guard guard(state.lock);
        state.active = false;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The descriptor is published before the handlers go in, so the first signal already finds the
    // pipe.
    gSignalPipe = signalPipe[1];
    struct sigaction action {}, previous {}, previousShutdown {};
    action.sa_handler = OnControlSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &previous);
    sigaction(kShutdownSignal, &action, &previousShutdown);

    LPSERVICE_MAIN_FUNCTIONW serviceMain = table[0].lpServiceProc;
    // The thread uses this frame's locals by reference, so the function must not return before the
    // join. `copies` gives the service writable strings that live through its whole main function;
    // the closing null is not counted.
    std::thread serviceThread([&] {
        std::vector<std::wstring> copies = args;
        std::vector<LPWSTR> argv;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        serviceMain(static_cast<DWORD>(copies.size()), argv.data());
        char byte = 'D';
        [[maybe_unused]] ssize_t n = write(donePipe[1], &byte, 1);
    });

    for (;;) {
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {donePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Checked first: once the service's main function has returned, controls still in the pipe
        // are not delivered.
        if (fds[1].revents) break;
        if (fds[0].revents) {
            const std::vector<DWORD> controls = DrainControls(signalPipe[0]);
            LPHANDLER_FUNCTION handler;
            {
                // Only the pointer is read under the lock. A handler commonly calls
                // SetServiceStatus, which takes the same non-recursive mutex and would deadlock if
                // it were held during the call.
                std::lock_guard guard(state.lock);
                handler = state.handler;
            }
            if (handler)
                for (DWORD control : controls) handler(control);
        }
    }
    serviceThread.join();

    // The set-up in reverse: the old signal actions come back and the descriptor is withdrawn
    // before the pipes close, since a closed number may soon belong to another file.
    sigaction(SIGTERM, &previous, nullptr);
    sigaction(kShutdownSignal, &previousShutdown, nullptr);
    gSignalPipe = -1;
    for (int fd : {signalPipe[0], signalPipe[1], donePipe[0], donePipe[1]}) close(fd);

    // The process is leaving: whatever the service last reported, it is stopped now.
    if (ReadStatus(name, &record) == ERROR_SUCCESS && record.status.dwCurrentState != SERVICE_STOPPED) {
        record.status.dwCurrentState = SERVICE_STOPPED;
        record.status.dwControlsAccepted = 0;
        record.status.dwCheckPoint = 0;
        record.status.dwWaitHint = 0;
        WriteStatus(name, record);
    }
    ServiceConfig config;
    // SetServiceStatus removes a record marked for deletion when the service reports stopped; this
    // covers a service that returned without doing so.
    if (ReadConfig(name, &config) == ERROR_SUCCESS && config.markedForDelete) RemoveRecord(name);
    {
        std::lock_guard guard(state.lock);
        state.active = false;
        state.handler = nullptr;
    }
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
    DispatcherState& state = State();
    std::lock_guard guard(state.lock);
    if (!state.active || !serviceName || !platform::EqualsNoCase(serviceName, state.name) || !handler) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    state.handler = handler;
    return &gStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
    std::wstring name;
    {
        DispatcherState& state = State();
        std::lock_guard guard(state.lock);
        if (statusHandle != &gStatusHandle || !state.active) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Copied so that the file work below runs without the lock.
        name = state.name;
    }
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    StatusRecord record;
    record.status = *status;
    // The record is written whole, so each report names the process again; the start time tells it
    // from a later process with the same pid.
    record.pid = static_cast<DWORD>(getpid());
    record.startTime = ProcessStartTime(getpid());
    DWORD result = WriteStatus(name, record);
    if (result == ERROR_SUCCESS && status->dwCurrentState == SERVICE_STOPPED) {
        ServiceConfig config;
        if (ReadConfig(name, &config) == ERROR_SUCCESS && config.markedForDelete) result = RemoveRecord(name);
    }
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return FALSE;
    }
    return TRUE;
}
