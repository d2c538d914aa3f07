#pragma once
// Inside of the sync layer only (other code uses the Windows calls of wait.h and friends).
// One process-wide mutex guards the signal state of every waitable object and the lists of
// threads waiting on them; each waiting thread sleeps on a condition variable of its own
// that the objects it waits on, and the clock, wake.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/wintypes.h"

namespace platform::sync_detail {

// Guards every Waitable's state, the waiter lists and the clock's replacement.
std::mutex& StateMutex();

// One thread inside WaitAny.
struct Waiter {
    std::condition_variable cv;
    bool timed = false;
    uint64_t deadline = 0;  // on the installed clock, while timed
};

// Something a thread can wait for: an event, a thread, a message queue.
class Waitable {
public:
    Waitable() = default;
    virtual ~Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

    // Both are called with StateMutex held. Consume is the effect of satisfying a wait
    // (an auto-reset event drops back to non-signalled).
    virtual bool IsSignalled() const = 0;
    virtual void Consume() {}

    // With StateMutex held.
    void AddWaiter(Waiter* waiter);
    void RemoveWaiter(Waiter* waiter);
    // With StateMutex held, after the state changed: every waiter checks again.
    void WakeWaiters();

private:
    std::vector<Waiter*> waiters_;
};

inline constexpr int kWaitTimedOut = -1;

// Blocks until one of `objects` is signalled, `input` (when not null) is signalled, or
// `timeoutMs` (INFINITE for none) has passed on the installed clock. Objects are checked
// in array order before the input, so the lowest signalled index wins, and only that
// object is consumed. Returns its index, objects.size() for the input, or kWaitTimedOut.
// Callers hold a reference to each object for the whole wait, so closing a handle while
// a thread waits on it never frees the object under the waiter.
int WaitAny(const std::vector<std::shared_ptr<Waitable>>& objects, Waitable* input, DWORD timeoutMs);

// For the clock: with StateMutex held, after another clock was installed.
void ClockReplacedLocked();
// For the clock: wakes every timed waiter (takes StateMutex).
void WakeTimedWaiters();
// For FakeClock::WaitForTimedWaiters.
bool WaitForBlockedTimedWaiters(size_t count, std::chrono::milliseconds limit);

}  // namespace platform::sync_detail
