/*
 * Checks tick counts, timed waits, sleeps and calendar time, mostly against a FakeClock that moves
 * only through Advance and is in force while a ScopedClock lives. The threaded tests keep one
 * order: install the clock, start the thread, let WaitForTimedWaiters confirm that it is blocked,
 * advance, then wait for the thread without a time-out. Thread functions report through their exit
 * code. The remaining tests use the real clock or convert between SYSTEMTIME and FILETIME.
 */
#include "platform/sync/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/core/winerror.h"
#include "platform/sync/event.h"
#include "platform/sync/message_queue.h"
#include "platform/sync/system_time.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "tests/platform/sync/exit_code.h"

namespace {

TEST(FakeClock, TickCountWrapsAtThirtyTwoBits) {
    // The start is 0xFFFFFFFA, so 10 more gives 0x100000004. The 64-bit count keeps that value and
    // the 32-bit one keeps its low half, 4.
    platform::FakeClock clock(0xFFFFFFFFull - 5);
    platform::ScopedClock useClock(clock);
    const DWORD before = GetTickCount();
    EXPECT_EQ(before, 0xFFFFFFFAu);
    clock.Advance(10);
    EXPECT_EQ(GetTickCount(), 4u);
    EXPECT_EQ(GetTickCount64(), 0x100000004ull);
    // Unsigned subtraction wraps as well: 4 - 0xFFFFFFFA is 10, so elapsed time stays right across
    // the wrap.
    EXPECT_EQ(static_cast<DWORD>(GetTickCount() - before), 10u);
}

// The wait result becomes the thread's exit code, which tells the tests whether the event or the
// time-out ended it.
DWORD WaitMinuteOnEvent(LPVOID event) { return WaitForSingleObject(static_cast<HANDLE>(event), 60000); }

TEST(FakeClock, AMinuteWaitTimesOutWhenTheClockIsAdvancedAndNotBefore) {
    platform::FakeClock clock;
    platform::ScopedClock useClock(clock);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitMinuteOnEvent, event, 0, nullptr);
    // Advancing before the thread is in its wait would lose that time: the minute would be counted
    // from the later tick and the INFINITE wait below would hang.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.Advance(59999);
    ASSERT_TRUE(clock.WaitForTimedWaiters(1)) << "one millisecond short, the wait goes on";
    EXPECT_EQ(ExitCodeOf(thread), STILL_ACTIVE);
    clock.Advance(1);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread), WAIT_TIMEOUT);
    CloseHandle(thread);
    CloseHandle(event);
}

// Exit code 1 means that the message wait did not time out, 2 that the ticks were not exactly 100
// after the sleep and 1100 at the end, and 0 that both were right.
DWORD SleepThenMsgWait(LPVOID) {
    Sleep(100);
    const DWORD afterSleep = GetTickCount();
    const DWORD result = MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
    if (result != WAIT_TIMEOUT) return 1;
    return afterSleep == 100 && GetTickCount() == 1100 ? 0 : 2;
}

TEST(FakeClock, SleepAndMessageWaitsFollowTheClock) {
    platform::FakeClock clock;
    platform::ScopedClock useClock(clock);
    HANDLE thread = CreateThread(nullptr, 0, SleepThenMsgWait, nullptr, 0, nullptr);
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.Advance(100);
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));  // now in the message wait
    clock.Advance(1000);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread), 0u);
    CloseHandle(thread);
}

TEST(FakeClock, ASetEventEndsATimedWaitBeforeItsTimeOut) {
    platform::FakeClock clock;
    platform::ScopedClock useClock(clock);
    // Auto-reset, unlike the event of the minute test: the wait that succeeds also clears it,
    // which the last check relies on.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitMinuteOnEvent, event, 0, nullptr);
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    // The clock is not advanced in this test, so nothing but the event can end the wait.
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread), WAIT_OBJECT_0);
    // A zero time-out only looks at the state, so it needs no advance of the clock.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the auto-reset event was consumed";
    CloseHandle(thread);
    CloseHandle(event);
}

TEST(FakeClock, AWaitRunningWhenAnotherClockIsInstalledStartsItsTimeOutAgain) {
    platform::FakeClock first;
    platform::FakeClock second(500000);
    platform::ScopedClock useFirst(first);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitMinuteOnEvent, event, 0, nullptr);
    ASSERT_TRUE(first.WaitForTimedWaiters(1));
    // Half of the minute passes on the first clock. Once the second is installed at 500000, the
    // wait counts a full 60000 again and ends at 560000.
    first.Advance(30000);
    {
        platform::ScopedClock useSecond(second);
        ASSERT_TRUE(second.WaitForTimedWaiters(1));
        second.Advance(59999);
        ASSERT_TRUE(second.WaitForTimedWaiters(1)) << "the first clock's half minute does not count";
        second.Advance(1);
        // Waited for inside the block, while the second clock is still the installed one.
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_EQ(ExitCodeOf(thread), WAIT_TIMEOUT);
    CloseHandle(thread);
    CloseHandle(event);
}

TEST(RealClock, ShortTimeOutsEndOnTheirOwn) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
    const DWORD start = GetTickCount();
    Sleep(20);
    // Only a lower bound is checked, since a real sleep may run longer than asked.
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - start), 20u);
    CloseHandle(event);
}

// The fields of time are year, month, day of the week with Sunday as 0, day, hour, minute, second
// and millisecond. fileTime counts steps of 100 ns from the start of 1601.
struct TimeCase {
    SYSTEMTIME time;
    uint64_t fileTime;
};

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t ValueOf(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST(SystemTime, ConvertsBothWaysWithTheDayOfTheWeek) {
    const TimeCase cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},                           // Monday
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},       // Thursday
        {{2000, 2, 2, 29, 23, 59, 59, 999}, 125963423999990000ull}, // Tuesday, leap day
        {{2024, 1, 1, 1, 0, 0, 0, 0}, platform::FakeClock::kDefaultWallTime},
        {{2100, 3, 1, 1, 12, 0, 0, 0}, 157520592000000000ull},      // Monday; 2100 has no 29 February
    };
    for (const TimeCase& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft)) << c.time.wYear;
        EXPECT_EQ(ValueOf(ft), c.fileTime) << c.time.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        // The structure is eight 16-bit fields without padding, so comparing bytes compares them
        // all, the computed weekday included.
        EXPECT_EQ(std::memcmp(&back, &c.time, sizeof back), 0) << c.time.wYear << " weekday " << back.wDayOfWeek;
    }
}

TEST(SystemTime, RefusesFieldsOutOfRange) {
    // Each row breaks one rule: a year before 1601, 29 February in 2023 and in 2100, month 13, 31
    // April, hour 24, second 60, millisecond 1000 and day 0.
    const SYSTEMTIME bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
        {2024, 4, 0, 31, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 0, 60, 0},
        {2024, 1, 0, 1, 0, 0, 0, 1000}, {2024, 1, 0, 0, 0, 0, 0, 0}, {2100, 2, 0, 29, 0, 0, 0, 0},
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    }
    // The top bit of the 64-bit value is set, which would be negative when read as a signed
    // number.
    const FILETIME tooLate{0, 0x80000000u};
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &st));
}

TEST(SystemTime, SystemAndLocalTimeComeFromTheClock) {
    // POSIX counts offsets west of UTC as positive, hence the minus for a zone to the east. tzset
    // makes the C library take the new value in.
    setenv("TZ", "EET-2", 1);  // two hours east of UTC, no daylight saving
    tzset();
    // 2024-03-31 23:30:15.250 UTC
    platform::FakeClock clock(0, platform::FakeClock::kDefaultWallTime + ((90ull * 86400 + 23 * 3600 + 30 * 60 + 15) * 1000 + 250) * 10000);
    // Day 90 counted from 1 January is 31 March, as 31 + 29 + 30 = 90 in a leap year. The sum is
    // in milliseconds, and times 10000 gives steps of 100 ns.
    platform::ScopedClock useClock(clock);
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    // Two hours more carry the local time over midnight, from Sunday 31 March to Monday 1 April.
    EXPECT_EQ((std::vector<int>{utc.wYear, utc.wMonth, utc.wDay, utc.wDayOfWeek, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds}),
              (std::vector<int>{2024, 3, 31, 0, 23, 30, 15, 250}));
    EXPECT_EQ((std::vector<int>{local.wYear, local.wMonth, local.wDay, local.wDayOfWeek, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds}),
              (std::vector<int>{2024, 4, 1, 1, 1, 30, 15, 250}));
}

}  // namespace
