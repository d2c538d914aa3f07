#pragma once
// Moves a fake clock on for code under test that pauses on it: from construction until
// destruction a thread of its own advances the clock by `step` ms each time a thread is
// blocked in a timed wait (Sleep included), so a test of retries and pauses needs no real
// sleep. advances() counts the steps, which is the number of pauses the code made.
//
// Install the clock (platform::ScopedClock) before making the driver; the driver must end
// before the clock does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/sync/clock.h"

namespace testsupport {

class FakeClockDriver {
public:
    FakeClockDriver(platform::FakeClock& clock, uint64_t step) : thread_([this, &clock, step] {
        while (!stop_) {
            if (clock.WaitForTimedWaiters(1, std::chrono::milliseconds(20))) {
                // Counted before the step releases the waiter: once the code under test has
                // gone on past its pause, advances() already includes that pause.
                ++advances_;
                clock.Advance(step);
            }
        }
    }) {}
    ~FakeClockDriver() {
        stop_ = true;
        thread_.join();
    }
    FakeClockDriver(const FakeClockDriver&) = delete;
    FakeClockDriver& operator=(const FakeClockDriver&) = delete;

    int advances() const { return advances_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> advances_{0};
    std::thread thread_;
};

}  // namespace testsupport
