#pragma once
// The one clock of the process. Every time-out of this layer's waits, Sleep, GetTickCount,
// GetTickCount64, GetLocalTime and GetSystemTime read the clock that is installed, so a
// test can replace real time by a FakeClock that moves only when the test says so:
//
//     platform::FakeClock clock;               // starts at tick 0 and a fixed wall time
//     platform::ScopedClock useIt(clock);      // installed for the process until the scope ends
//     ... start a thread that waits 60,000 ms ...
//     clock.WaitForTimedWaiters(1);            // the thread is now blocked in its wait
//     clock.Advance(60000);                    // the wait returns WAIT_TIMEOUT, no real sleep
//
// Install the fake before the threads that use it start, and remove it (end the scope)
// after they have ended: a clock must outlive every call that may read it. A wait that is
// running when another clock is installed starts its whole time-out again on the new clock,
// so it never ends early. Waits without a time-out (INFINITE) ignore the clock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds of a monotonic clock from an arbitrary start; never goes back.
    virtual uint64_t MonotonicMs() const = 0;

    // The wall-clock time in FILETIME units: 100 ns since 1601-01-01 00:00 UTC.
    virtual uint64_t WallTime() const = 0;

    // The real moment at which MonotonicMs() reaches `ms`, for a clock that real time
    // drives; std::nullopt for a clock that moves only when told (its waiters then sleep
    // until NotifyClockChanged wakes them).
    virtual std::optional<std::chrono::steady_clock::time_point> RealTimeOf(uint64_t ms) const = 0;
};

// The installed clock (the real one unless a test installed another).
Clock& CurrentClock();

// The installed clock's wall time in whole seconds since 1970-01-01 00:00 UTC (floored, so a
// time before 1970 is negative).
int64_t NowSeconds();

// Installs `clock` for the whole process; nullptr puts the real clock back. Returns the clock
// installed before (nullptr for the real one).
Clock* SetClock(Clock* clock);

// Wakes every wait with a time-out so that it reads the clock again. A clock whose time
// jumps (FakeClock::Advance) calls it; nobody else needs to.
void NotifyClockChanged();

// A clock for tests: both times stand still until Advance moves them on together.
class FakeClock final : public Clock {
public:
    // 2024-01-01 00:00:00 UTC as a FILETIME value.
    static constexpr uint64_t kDefaultWallTime = 133485408000000000ull;

    explicit FakeClock(uint64_t startMs = 0, uint64_t wallTime = kDefaultWallTime);

    uint64_t MonotonicMs() const override;
    uint64_t WallTime() const override;
    std::optional<std::chrono::steady_clock::time_point> RealTimeOf(uint64_t ms) const override;

    // Moves the monotonic and the wall time on by `ms` and wakes the timed waits; those whose
    // deadline has come return WAIT_TIMEOUT (Sleep returns).
    void Advance(uint64_t ms);

    // Sets the wall time (FILETIME units, UTC) without moving the monotonic time.
    void SetWallTime(uint64_t wallTime);

    // Blocks until at least `count` waits with a finite, non-zero time-out (Sleep included)
    // are blocked on a deadline that this clock has not reached yet, so that a following
    // Advance reaches them. False when that has not happened within `limit` of real time.
    // A wait that was just satisfied counts until its thread has left it.
    bool WaitForTimedWaiters(size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    std::atomic<uint64_t> ms_;
    std::atomic<uint64_t> wall_;
};

// Installs a clock for the life of the object and puts the one before it back at the end.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

}  // namespace platform
