/*
 * Blocks a thread until an object is signalled or a time-out passes. WaitAny checks the objects
 * under the one mutex, then hangs a Waiter from its own stack into each object's list and, for a
 * finite time-out, into the registry's timed list. Signals and clock changes merely wake the
 * sleeper; it then looks at the state again itself, with the mutex held.
 */
#include "platform/sync/wait_core.h"

#include <algorithm>

#include "platform/sync/clock.h"
#include "platform/sync/wait.h"

namespace platform::sync_detail {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Waiter*> timed;            // waiters with a finite time-out
    std::condition_variable timedChanged;  // a timed waiter was armed
    uint64_t clockGeneration = 0;          // raised each time another clock is installed
};

Registry& Reg() {
    // Never destroyed: threads that outlive main may still be waiting at process exit.
    static Registry* registry = new Registry;
    return *registry;
}

constexpr int kNothing = -2;

}  // namespace

std::mutex& StateMutex() { return Reg().mutex; }

void Waitable::AddWaiter(Waiter* waiter) { waiters_.push_back(waiter); }

void Waitable::RemoveWaiter(Waiter* waiter) {
    // Takes out one entry per call: an object passed twice to one wait holds the waiter twice, and
    // WaitAny's clean-up loop then calls this twice.
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) waiters_.erase(it);
}

void Waitable::WakeWaiters() {
    for (Waiter* waiter : waiters_) waiter->cv.notify_one();
}

int WaitAny(const std::vector<std::shared_ptr<Waitable>>& objects, Waitable* input, DWORD timeoutMs) {
    Registry& reg = Reg();
    std::unique_lock<std::mutex> lock(reg.mutex);

    auto check = [&]() -> int {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->IsSignalled()) {
                objects[i]->Consume();
                return static_cast<int>(i);
            }
        }
        if (input != nullptr && input->IsSignalled()) return static_cast<int>(objects.size());
        return kNothing;
    };

    // The mutex stays held from this look until the condition variable releases it, so no signal
    // can fall between the check and the sleep.
    int got = check();
    if (got != kNothing) return got;
    if (timeoutMs == 0) return kWaitTimedOut;

    Waiter waiter;
    for (const auto& object : objects) object->AddWaiter(&waiter);
    if (input != nullptr) input->AddWaiter(&waiter);
    const bool timed = timeoutMs != INFINITE;

    Clock* clock = nullptr;
    uint64_t generation = 0;
    auto arm = [&] {
        clock = &CurrentClock();
        generation = reg.clockGeneration;
        // With the clock at 10000 and a time-out of 500 the deadline is 10500.
        waiter.deadline = clock->MonotonicMs() + timeoutMs;
        reg.timedChanged.notify_all();
    };
    if (timed) {
        waiter.timed = true;
        reg.timed.push_back(&waiter);
        arm();
    }

    int result = kNothing;
    for (;;) {
        if (!timed) {
            waiter.cv.wait(lock);
        } else {
            // A clock installed meanwhile gets the whole time-out again: a wait must not end
            // early because the time scale changed under it.
            if (generation != reg.clockGeneration) arm();
            if (clock->MonotonicMs() >= waiter.deadline) {
                result = kWaitTimedOut;
                break;
            }
            if (auto real = clock->RealTimeOf(waiter.deadline)) {
                waiter.cv.wait_until(lock, *real);
            } else {
                // No real time matches the deadline, so only a notification, from an object or
                // from the clock, ends this sleep.
                waiter.cv.wait(lock);
            }
        }
        // Runs before the loop tests the deadline again, so an object signalled just as the time
        // runs out wins over the time-out.
        got = check();
        if (got != kNothing) {
            result = got;
            break;
        }
    }

    // The waiter lives on this stack frame, so every list must drop it before the return, while
    // the mutex is still held.
    for (const auto& object : objects) object->RemoveWaiter(&waiter);
    if (input != nullptr) input->RemoveWaiter(&waiter);
    if (timed) reg.timed.erase(std::find(reg.timed.begin(), reg.timed.end(), &waiter));
    return result;
}

void ClockReplacedLocked() {
    Registry& reg = Reg();
    ++reg.clockGeneration;
    for (Waiter* waiter : reg.timed) waiter->cv.notify_one();
}

void WakeTimedWaiters() {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (Waiter* waiter : reg.timed) waiter->cv.notify_one();
}

bool WaitForBlockedTimedWaiters(size_t count, std::chrono::milliseconds limit) {
    Registry& reg = Reg();
    std::unique_lock<std::mutex> lock(reg.mutex);
    return reg.timedChanged.wait_for(lock, limit, [&] {
        const uint64_t now = CurrentClock().MonotonicMs();
        size_t blocked = 0;
        for (const Waiter* waiter : reg.timed) {
            // A waiter whose deadline has passed is about to leave and does not count as blocked.
            if (waiter->deadline > now) ++blocked;
        }
        return blocked >= count;
    });
}

}  // namespace platform::sync_detail
