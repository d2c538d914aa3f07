/*
 * Supplies the process's current time, from the system's clocks or from a replacement that moves
 * by hand. One atomic pointer names the replacement, and null in it stands for the real clock.
 * Replacing the clock and moving the fake one both end in a call to the wait core, so that timed
 * waits measure against the new time.
 */
#include "platform/sync/clock.h"

#include <mutex>

#include "platform/sync/wait_core.h"

namespace platform {
namespace {

// FILETIME value of 1970-01-01 00:00 UTC.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

class RealClock final : public Clock {
public:
    uint64_t MonotonicMs() const override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    uint64_t WallTime() const override {
        const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        // Nanoseconds become 100 ns units: one second, 1,000,000,000 ns, adds 10,000,000.
        return kUnixEpochAsFileTime + static_cast<uint64_t>(since1970 / 100);
    }

    std::optional<std::chrono::steady_clock::time_point> RealTimeOf(uint64_t ms) const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
    }
};

RealClock& TheRealClock() {
    // Never destroyed, so that threads still running at process exit can read it.
    static RealClock* clock = new RealClock;
    return *clock;
}

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& CurrentClock() {
    Clock* clock = installed.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : TheRealClock();
}

Clock* SetClock(Clock* clock) {
    // The state lock spans the exchange and the notice to the waits, so no other holder of that
    // lock sees the new clock before the waits have been told.
    std::lock_guard<std::mutex> lock(sync_detail::StateMutex());
    Clock* previous = installed.exchange(clock, std::memory_order_acq_rel);
    sync_detail::ClockReplacedLocked();
    return previous;
}

void NotifyClockChanged() { sync_detail::WakeTimedWaiters(); }

FakeClock::FakeClock(uint64_t startMs, uint64_t wallTime) : ms_(startMs), wall_(wallTime) {}

uint64_t FakeClock::MonotonicMs() const { return ms_.load(); }

uint64_t FakeClock::WallTime() const { return wall_.load(); }

std::optional<std::chrono::steady_clock::time_point> FakeClock::RealTimeOf(uint64_t) const {
    return std::nullopt;
}

void FakeClock::Advance(uint64_t ms) {
    ms_.fetch_add(ms);
    // One millisecond is 10,000 wall units, so Advance(60000) adds 600,000,000. Both times move
    // before the wake-up, because woken waits read the clock again.
    wall_.fetch_add(ms * 10000);
    NotifyClockChanged();
}

void FakeClock::SetWallTime(uint64_t wallTime) { wall_.store(wallTime); }

bool FakeClock::WaitForTimedWaiters(size_t count, std::chrono::milliseconds limit) const {
    return sync_detail::WaitForBlockedTimedWaiters(count, limit);
}

ScopedClock::ScopedClock(Clock& clock) : previous_(SetClock(&clock)) {}

ScopedClock::~ScopedClock() { SetClock(previous_); }

int64_t NowSeconds() {
    constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
    const int64_t since1970 = static_cast<int64_t>(CurrentClock().WallTime() - kUnixEpochAsFileTime);
    // Division truncates towards zero, so negative values are rounded away from it by hand: one
    // unit before 1970 gives -((1 + 9999999) / 10000000) = -1, not 0.
    return since1970 >= 0 ? since1970 / kFileTimeUnitsPerSecond : -((-since1970 + kFileTimeUnitsPerSecond - 1) / kFileTimeUnitsPerSecond);
}

}  // namespace platform
