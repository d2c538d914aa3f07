#include "platform/service/console.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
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

void Watch() {
    ConsoleState& state = State();
    for (;;) {
        unsigned char sig = 0;
        ssize_t n = read(gPipe[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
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

// Starts the watcher once; the signals stay routed to it for the life of the process.
bool StartWatching(ConsoleState& state) {
    if (state.watching) return true;
    if (pipe2(gPipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaction(sig, &action, nullptr);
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
