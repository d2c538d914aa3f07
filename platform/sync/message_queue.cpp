/*
 * Gives threads their message calls as thin wrappers: an entry point checks its arguments, finds a
 * MessageQueue through the thread context and works on it with StateMutex held. PostThreadMessageW
 * looks up a queue by thread id, while the readers and PostQuitMessage use the caller's own.
 * Registered message names are separate from the queues, in a process-wide map with its own mutex.
 */
#include "platform/sync/message_queue.h"

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/system_time.h"
#include "platform/sync/thread_context.h"

namespace {

using platform::sync_detail::StateMutex;

bool ThreadMessagesOnly(HWND hwnd) {
    return hwnd == nullptr || hwnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
}

}  // namespace

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // A shared reference, so the queue outlives the post even if its thread ends in the meantime.
    // The lookup is finished before StateMutex is taken.
    auto queue = platform::sync_detail::QueueOf(threadId);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    const MSG msg{nullptr, message, wParam, lParam, GetTickCount(), {0, 0}};
    try {
        std::lock_guard<std::mutex> lock(StateMutex());
        queue->Post(msg);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!ThreadMessagesOnly(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& queue = *platform::sync_detail::CurrentThreadContext().queue;
    std::lock_guard<std::mutex> lock(StateMutex());
    // Only the PM_REMOVE bit counts; PM_NOYIELD changes nothing.
    return queue.Take(msg, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!ThreadMessagesOnly(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto& queue = *platform::sync_detail::CurrentThreadContext().queue;
    std::unique_lock<std::mutex> lock(StateMutex());
    if (!queue.Take(msg, filterMin, filterMax, true)) {
        // The waiter lives on this stack frame, so it must be off the queue's list before the
        // block ends. StateMutex stays held from the failed Take until cv.wait releases it, so no
        // post can slip in unnoticed between the look and the wait.
        platform::sync_detail::Waiter waiter;
        queue.AddWaiter(&waiter);
        // The queue wakes its waiters on every post; a post that the filter holds back
        // just means another look.
        while (!queue.Take(msg, filterMin, filterMax, true)) waiter.cv.wait(lock);
        queue.RemoveWaiter(&waiter);
    }
    // A WM_QUIT sent with PostThreadMessageW gives 0 too, not only one from PostQuitMessage.
    return msg->message == WM_QUIT ? 0 : TRUE;
}

void PostQuitMessage(int exitCode) {
    auto& queue = *platform::sync_detail::CurrentThreadContext().queue;
    std::lock_guard<std::mutex> lock(StateMutex());
    queue.PostQuit(exitCode);
}

LRESULT DispatchMessageW(const MSG*) { return 0; }

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (name == nullptr || *name == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    constexpr UINT kFirst = 0xC000;
    constexpr UINT kLast = 0xFFFF;
    // Never destroyed: threads that outlive main may still register names.
    static std::mutex* mutex = new std::mutex;
    static auto* ids = new std::map<std::wstring, UINT>;
    try {
        // Folding the case first makes "Refresh" and "REFRESH" one key, and doing it before the
        // lock keeps that work out of the locked part.
        std::wstring key = platform::UpperCase(name);
        std::lock_guard<std::mutex> lock(*mutex);
        auto it = ids->find(key);
        if (it != ids->end()) return it->second;
        // Entries are never erased, so the map's size is the next free offset: the first name gets
        // 0xC000, the fourth 0xC003. After 0x4000 names the sum is 0x10000, above kLast, and new
        // names are refused while known ones still resolve.
        const UINT id = kFirst + static_cast<UINT>(ids->size());
        if (id > kLast) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        ids->emplace(std::move(key), id);
        return id;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
