#include "platform/service/console.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"

namespace {

struct ConsoleState {
    std::mutex lock;
    std::condition_variable idle;
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignoreCtrlC = false;
    bool watching = false;
    int running = 0;  // handler calls in progress
    std::thread::id watcher;
};

ConsoleState& State() {
    static auto* state = new ConsoleState;
    return *state;
}

int gPipe[2] = {-1, -1};
int gSignalFd = -1;

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&set, sig);
    return set;
}

void OnSignal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(gPipe[1], &byte, 1);
    errno = saved;
}

DWORD CtrlTypeOf(int sig) {
    switch (sig) {
        case SIGINT: return CTRL_C_EVENT;
        case SIGHUP: return CTRL_CLOSE_EVENT;
        default: return CTRL_SHUTDOWN_EVENT;
    }
}

// The next watched signal: one a thread took through the handler (the pipe), or one left
// pending for the process because every thread blocks it (the signalfd). -1 when neither can
// be read any more.
int NextSignal() {
    for (;;) {
        pollfd fds[2] = {{gPipe[0], POLLIN, 0}, {gSignalFd, POLLIN, 0}};
        const int count = gSignalFd >= 0 ? 2 : 1;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char sig = 0;
            ssize_t n = read(gPipe[0], &sig, 1);
            if (n == 1) return sig;
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return -1;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info{};
            ssize_t n = read(gSignalFd, &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return -1;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    }
}

void Watch() {
    ConsoleState& state = State();
    // The watcher takes the signals itself, so that the default action of one no handler
    // took (raised below) reaches the process.
    const sigset_t watched = WatchedSignals();
    pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    for (;;) {
        const int sig = NextSignal();
        if (sig < 0) return;
        DWORD type = CtrlTypeOf(sig);
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            std::lock_guard guard(state.lock);
            if (type == CTRL_C_EVENT && state.ignoreCtrlC) continue;
            handlers.assign(state.handlers.rbegin(), state.handlers.rend());
            ++state.running;
        }
        bool handled = false;
        for (PHANDLER_ROUTINE handler : handlers) {
            if (handler(type)) {
                handled = true;
                break;
            }
        }
        {
            std::lock_guard guard(state.lock);
            --state.running;
        }
        state.idle.notify_all();
        if (!handled) {
            signal(sig, SIG_DFL);
            raise(sig);
        }
    }
}

// Starts the watcher once; the signals stay routed to it for the life of the process. The
// calling thread, and every thread it makes from now on, blocks them, so that the kernel leaves
// them pending for the watcher's signalfd instead of interrupting a thread in whatever wait it
// is in; a thread made before still takes them through the handler, which hands them over
// through the pipe. Programs started later get an empty mask from the spawner.
bool StartWatching(ConsoleState& state) {
    if (state.watching) return true;
    if (pipe2(gPipe, O_CLOEXEC) != 0) return false;
    const sigset_t watched = WatchedSignals();
    // Non-blocking: a signal the poll saw pending may reach the handler before it is read.
    gSignalFd = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaction(sig, &action, nullptr);
    if (gSignalFd >= 0) pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    std::thread watcher(Watch);
    state.watcher = watcher.get_id();
    watcher.detach();
    state.watching = true;
    return true;
}

void WriteLine(FILE* stream, const std::wstring& text) {
    std::string bytes = platform::ToUtf8(text);
    bytes += '\n';
    fwrite(bytes.data(), 1, bytes.size(), stream);
    fflush(stream);
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    ConsoleState& state = State();
    std::unique_lock guard(state.lock);
    if (!handler) {
        state.ignoreCtrlC = add != FALSE;
        if (add && !StartWatching(state)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        return TRUE;
    }
    if (add) {
        if (!StartWatching(state)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        state.handlers.push_back(handler);
        return TRUE;
    }
    auto it = std::find(state.handlers.rbegin(), state.handlers.rend(), handler);
    if (it == state.handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    state.handlers.erase(std::next(it).base());
    if (std::this_thread::get_id() != state.watcher) state.idle.wait(guard, [&] { return state.running == 0; });
    return TRUE;
}

int MessageBoxW(HWND /*owner*/, LPCWSTR text, LPCWSTR caption, UINT /*type*/) {
    WriteLine(stderr, std::wstring(caption ? caption : L"Error") + L": " + (text ? text : L""));
    return IDOK;
}

int _putws(const wchar_t* text) {
    std::string bytes = platform::ToUtf8(text ? text : L"");
    bytes += '\n';
    bool ok = fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    ok = fflush(stdout) == 0 && ok;
    return ok ? 0 : -1;
}
