/*
 * Checks what waits on handles return: which of several signalled handles wins, which calls are
 * refused, how many waiters one set releases, and what closing a handle does to a wait already
 * under way. Helper threads run one wait and return its result as their exit code, which the test
 * reads after the thread has ended. The timed tests install a fake clock before they create
 * threads, hold back until the clock reports the waiters, and only then set, close or advance.
 * That order keeps the tests free of real delays.
 */
#include "platform/sync/wait.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "tests/platform/sync/exit_code.h"

namespace {

// The kind comes first, then the starting state: NewEvent(false, true) is an auto-reset event that
// is already signalled.
HANDLE NewEvent(bool manual, bool set) { return CreateEventW(nullptr, manual, set, nullptr); }

// A zero time-out polls without blocking, but a successful poll is still a wait and clears an
// auto-reset event.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

TEST(Wait, LowestSignalledIndexWinsAndOnlyThatAutoResetEventIsConsumed) {
    HANDLE manual = NewEvent(true, false);
    HANDLE autoA = NewEvent(false, true);
    HANDLE autoB = NewEvent(false, true);
    HANDLE handles[] = {manual, autoA, autoB};

    // Index 0 is not set, so the lowest signalled index is 1. This wait consumes autoA, which is
    // why the same call then returns 2.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2)
        << "autoB was signalled too and must still be";
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);

    // The higher index is set first, to show that the position in the array decides and not the
    // order of setting.
    SetEvent(autoB);
    SetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
    EXPECT_TRUE(IsSet(autoB)) << "autoB was not the one returned";

    // Waits never clear a manual-reset event, so it takes an explicit reset before the poll can
    // fail.
    ResetEvent(manual);
    EXPECT_FALSE(IsSet(manual));
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

TEST(Wait, RefusedCallsFailWithTheWindowsErrors) {
    HANDLE event = NewEvent(true, true);
    HANDLE closed = NewEvent(true, true);
    CloseHandle(closed);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    // Every slot holds the same set manual-reset event, so accepted calls return index 0 at once
    // and leave it signalled for the next one. It also shows that a wait for any handle accepts
    // duplicates.
    for (HANDLE& h : many) h = event;

    // Each row breaks one rule and is otherwise acceptable, so the error can be traced to that
    // rule.
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD error;
    } cases[] = {
        {"no handles", 0, many, FALSE, ERROR_INVALID_PARAMETER},
        {"too many handles", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"closed handle", 1, &closed, FALSE, ERROR_INVALID_HANDLE},
        {"wait for all", 1, many, TRUE, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by the row before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The limit itself is allowed; only one more is refused.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, QS_ALLINPUT), WAIT_FAILED)
        << "one slot belongs to the queue";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS - 1, many, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(Handles, UnknownAndClosedHandlesAreRefused) {
    HANDLE event = NewEvent(true, false);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    // A second close of the same handle is an ordinary failure with an error code, just as for
    // null and the invalid value.
    for (HANDLE bad : {event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Because values are not reused, a stale handle fails instead of reaching an unrelated newer
    // object.
    HANDLE fresh = NewEvent(true, false);
    EXPECT_NE(fresh, event) << "a closed handle's value is not given out again";
    CloseHandle(fresh);
}

// Each case: several threads wait on one event with a 60 s time-out; the event is set
// once, then the fake clock runs past the time-out.
struct Release {
    bool manualReset;
    // How many of the three waiters the single set must wake.
    int released;
};

class EventRelease : public ::testing::TestWithParam<Release> {};

DWORD WaitMinute(LPVOID event) { return WaitForSingleObject(static_cast<HANDLE>(event), 60000); }

TEST_P(EventRelease, OneSetReleasesOneAutoResetWaiterOrEveryManualResetWaiter) {
    platform::FakeClock clock;
    platform::ScopedClock useClock(clock);
    HANDLE event = NewEvent(GetParam().manualReset, false);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i) threads.push_back(CreateThread(nullptr, 0, WaitMinute, event, 0, nullptr));
    // All three must be inside their waits before the set. Otherwise a late thread could simply
    // find the event signalled, and no release of a waiting thread would be tested.
    ASSERT_TRUE(clock.WaitForTimedWaiters(3));
    SetEvent(event);
    for (int i = 0; i < GetParam().released; ++i) {
        const DWORD index = WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), FALSE, INFINITE);
        // WAIT_OBJECT_0 is zero, so the result serves directly as an index, while WAIT_FAILED or
        // WAIT_TIMEOUT would lie far outside the vector.
        ASSERT_LT(index, threads.size());
        EXPECT_EQ(ExitCodeOf(threads[index]), WAIT_OBJECT_0);
        CloseHandle(threads[index]);
        // An ended thread stays signalled, so its handle must leave the list or the next round
        // would return it again. Two threads remain for the auto-reset case and none for the
        // manual-reset case.
        threads.erase(threads.begin() + index);
    }
    // The others must still be waiting, and see their time-out once the clock gets there.
    clock.Advance(60000);
    for (HANDLE t : threads) {
        ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCodeOf(t), WAIT_TIMEOUT);
        CloseHandle(t);
    }
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventRelease, ::testing::Values(Release{false, 1}, Release{true, 3}),
                         [](const auto& info) { return info.param.manualReset ? "ManualReset" : "AutoReset"; });

}  // namespace

namespace {

// Passed to the thread by address, so it must stay alive until the thread has read it.
struct Pair {
    HANDLE target;
    DWORD timeout;
};

DWORD WaitOnTarget(LPVOID raw) {
    auto* pair = static_cast<Pair*>(raw);
    return WaitForSingleObject(pair->target, pair->timeout);
}

// Has no time-out, so this worker is not among the timed waiters that the clock counts.
DWORD WaitForEvent(LPVOID event) { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

TEST(CloseWhileWaiting, AThreadHandleClosedDuringTheWaitStillSignalsWhenTheThreadEnds) {
    platform::FakeClock clock;  // only to see when the waiter is inside its wait
    platform::ScopedClock useClock(clock);
    HANDLE go = NewEvent(true, false);
    Pair pair{CreateThread(nullptr, 0, WaitForEvent, go, 0, nullptr), 60000};
    HANDLE waiter = CreateThread(nullptr, 0, WaitOnTarget, &pair, 0, nullptr);
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    // The close comes before the worker is let go, so the thread ends when no handle to it is left
    // and only the wait in progress still refers to it.
    EXPECT_TRUE(CloseHandle(pair.target));  // the worker's only handle
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
    // The clock is never advanced, so the 60 s time-out cannot be what ended the wait.
    EXPECT_EQ(ExitCodeOf(waiter), WAIT_OBJECT_0);
    CloseHandle(waiter);
    CloseHandle(go);
}

TEST(CloseWhileWaiting, AnEventClosedDuringATimedWaitEndsItWithATimeOut) {
    platform::FakeClock clock;
    platform::ScopedClock useClock(clock);
    Pair pair{NewEvent(false, false), 5000};
    HANDLE waiter = CreateThread(nullptr, 0, WaitOnTarget, &pair, 0, nullptr);
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    EXPECT_TRUE(CloseHandle(pair.target));
    // With its only handle closed the event can no longer be set, so time alone can end the wait.
    // Advancing by exactly the time-out is enough.
    clock.Advance(5000);
    ASSERT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(waiter), WAIT_TIMEOUT);
    CloseHandle(waiter);
}

}  // namespace
