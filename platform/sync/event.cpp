/*
 * Implements events as waitable objects that callers reach through handles. Creating one puts it
 * in the handle table; setting or resetting looks it up there and changes its flag under the state
 * lock shared with the waits.
 */
#include "platform/sync/event.h"

#include <mutex>
#include <new>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/handle_table.h"

namespace {

using platform::sync_detail::StateMutex;

class Event final : public platform::sync_detail::Waitable {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    bool IsSignalled() const override { return signalled_; }
    // Takes no lock itself, so the caller must hold StateMutex, as for IsSignalled.
    void Consume() override {
        if (!manualReset_) signalled_ = false;
    }

    void Set() {
        std::lock_guard<std::mutex> lock(StateMutex());
        // The signal is a flag, not a count: two sets before any wait release only one auto-reset
        // wait. It is raised before the wake-up so that woken waiters find it.
        signalled_ = true;
        WakeWaiters();
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(StateMutex());
        signalled_ = false;
    }

private:
    const bool manualReset_;
    bool signalled_;  // guarded by StateMutex
};

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
    std::shared_ptr<Event> event;
    try {
        event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return platform::sync_detail::OpenHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    // An open handle to another kind of object also gives null here. The shared pointer keeps the
    // event alive if another thread closes the handle meanwhile.
    auto event = platform::sync_detail::ObjectOfType<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = platform::sync_detail::ObjectOfType<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Reset();
    return TRUE;
}
