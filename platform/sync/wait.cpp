/*
 * Implements the handle waits on top of WaitAny. Each call checks its count, has Collect turn the
 * handles into owned references, and maps the index that WaitAny returns to a Windows result code.
 * The message variant also passes the calling thread's queue as input when the wake mask asks for
 * posted messages.
 */
#include "platform/sync/wait.h"

#include <new>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/handle_table.h"
#include "platform/sync/thread_context.h"

namespace {

using platform::sync_detail::Waitable;

// Resolves the handles, each to a reference held for the whole wait. False (with the last
// error set) when the call cannot wait.
bool Collect(DWORD count, const HANDLE* handles, BOOL waitAll, std::vector<std::shared_ptr<Waitable>>* objects) {
    if (count > 0 && handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Waiting for all objects is refused whatever the count, even for a single handle.
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    try {
        objects->reserve(count);
        for (DWORD i = 0; i < count; ++i) {
            auto object = platform::sync_detail::ObjectOf(handles[i]);
            if (!object) {
                // One bad handle fails the whole call; the references gathered so far are released
                // with the caller's vector.
                SetLastError(ERROR_INVALID_HANDLE);
                return false;
            }
            objects->push_back(std::move(object));
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// Index 2, for example, becomes WAIT_OBJECT_0 + 2.
DWORD ResultOf(int index) {
    return index == platform::sync_detail::kWaitTimedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(index);
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    if (!Collect(count, handles, waitAll, &objects)) return WAIT_FAILED;
    return ResultOf(platform::sync_detail::WaitAny(objects, nullptr, milliseconds));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
    // The limit is one lower than for WaitForMultipleObjects. A count of 0 is accepted here, with
    // handles then allowed to be null.
    if (count > MAXIMUM_WAIT_OBJECTS - 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    if (!Collect(count, handles, waitAll, &objects)) return WAIT_FAILED;
    // Posted messages are the only input there is.
    Waitable* input = nullptr;
    if ((wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0) {
        // A plain pointer is enough: the calling thread's context owns the queue, and that thread
        // stays inside this call for the whole wait.
        input = platform::sync_detail::CurrentThreadContext().queue.get();
    }
    return ResultOf(platform::sync_detail::WaitAny(objects, input, milliseconds));
}
