// When the deadline and status-deadline jobs are due, how they store their check times, and
// the archive servers to leave out. Registry and clock only; local time is UTC here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "dbserver/mailjobs/db_caller.h"
#include "dbserver/mailjobs/deadline_not_generator.h"
#include "dbserver/mailjobs/status_deadline_generator.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/product.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/clock.h"
#include "platform/sync/system_time.h"
#include "tests/support/temp_root.h"

namespace {

// Builds a time whose weekday matches its date: converting to FILETIME ignores the weekday passed
// in, here 0, and converting back computes it. An impossible date fails the first conversion and
// comes back unchanged with weekday 0.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
    SYSTEMTIME t{year, month, 0, day, hour, minute, second, 0};
    FILETIME ft{};
    if (SystemTimeToFileTime(&t, &ft)) FileTimeToSystemTime(&ft, &t);  // fills the weekday
    return t;
}

// Joins the two FILETIME halves into one count of 100-nanosecond steps since 1601, the unit the
// fake clock is set in. A date that cannot be converted fails the running test.
uint64_t WallTimeOf(const SYSTEMTIME& utc) {
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&utc, &ft));
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Takes the size separately so that a test can also store a value of the wrong length. The
// assertion leaves only this helper, so the calling test runs on after a failure.
void SetBinary(const wchar_t* name, const BYTE* bytes, DWORD size) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name, REG_BINARY, bytes, size), ERROR_SUCCESS);
}

// Stores the fields as given, without the FILETIME round trip of Time(), which lets a case put
// month 13 or hour 24 into the registry.
void SetTime(const wchar_t* name, const SYSTEMTIME& time) {
    BYTE bytes[16];
    EncodeSystemTime(time, bytes);
    SetBinary(name, bytes, sizeof bytes);
}

// Gives nullopt both when the key cannot be opened and when the value cannot be read as a time.
// The key is closed before either result of the read is returned.
std::optional<SYSTEMTIME> StoredTime(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    SYSTEMTIME time{};
    const bool read = ReadSystemTimeValue(key, name, time);
    RegCloseKey(key);
    return read ? std::optional<SYSTEMTIME>(time) : std::nullopt;
}

// Compares the 16-byte form that SetTime stores, so two times match only if their encoded bytes
// are identical.
bool Same(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    BYTE x[16], y[16];
    EncodeSystemTime(a, x);
    EncodeSystemTime(b, y);
    return std::equal(x, x + 16, y);
}

class CheckTimesTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the fake clock is in use before the
    // module is initialised. The zone is fixed first, because tzset applies to the whole process
    // and a test may have changed it.
    CheckTimesTest() {
        setenv("TZ", "UTC", 1);
        tzset();
        g_Module.Init();
        clock_.SetWallTime(WallTimeOf(now_));
        // The service's settings read makes the key.
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    const SYSTEMTIME now_ = Time(2024, 8, 5, 10, 0, 0);  // a Monday
    testsupport::TempRoot root_;
    platform::FakeClock clock_;
    // Must stay declared after clock_, which it refers to: members are built in this order and
    // destroyed in reverse, so the clock outlives its use.
    platform::ScopedClock useClock_{clock_};
    MailSettings settings_;
    // The jobs receive pointers to these strings, so they live in the fixture and outlast every
    // job a test creates.
    CString server_ = L"server", user_ = L"user", password_ = L"secret";
};

TEST_F(CheckTimesTest, TheDeadlineJobRunsOncePerCalendarDay) {
    struct Case {
        const char* what;
        std::optional<SYSTEMTIME> stored;
        bool due;
    };
    // The clock stands at 10:00 on 5 August. A check at 00:30 that day is not due again, while one
    // at 23:59 the evening before is, though only ten hours old: the date decides, not the elapsed
    // time. Year and month count too, and so does a date in the future.
    const Case cases[] = {
        {"never run", std::nullopt, true},
        {"earlier today", Time(2024, 8, 5, 0, 30), false},
        {"yesterday", Time(2024, 8, 4, 23, 59), true},
        {"the same day of month and weekday in another month", Time(2024, 2, 5, 9), true},
        {"the same date in another year", Time(2019, 8, 5, 9), true},
        {"a day ahead of the clock", Time(2024, 8, 6, 9), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case stored; otherwise a case without a stored time would see
        // an old one.
        SHDeleteValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"LastDeadlineCheck");
        if (c.stored) SetTime(L"LastDeadlineCheck", *c.stored);
        DeadlineNotGenerator job(nullptr, &server_, &user_, &password_, &settings_);
        EXPECT_EQ(job.mbIsDue(), c.due);
        EXPECT_TRUE(Same(job.now, now_));
        if (c.stored) EXPECT_TRUE(Same(job.lastCheck, *c.stored)) << "the procedure gets the stored check";
        else EXPECT_TRUE(Same(job.lastCheck, SYSTEMTIME{}));
    }
}

TEST_F(CheckTimesTest, TheDeadlineCheckIsSavedOverTheOldValueAsTheTimeTakenBeforeTheRun) {
    const BYTE shortValue[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SetBinary(L"LastDeadlineCheck", shortValue, sizeof shortValue);
    DeadlineNotGenerator job(nullptr, &server_, &user_, &password_, &settings_);
    ASSERT_TRUE(job.mbIsDue()) << "a value that is not 16 bytes counts as none";
    EXPECT_TRUE(Same(job.lastCheck, SYSTEMTIME{}));
    // Moves the clock to 10:05. The value saved below must still be 10:00, the time the job took
    // when it was asked whether it was due.
    clock_.Advance(5 * 60 * 1000);  // the run takes a while
    job.mvSaveLastCheck();
    ASSERT_TRUE(StoredTime(L"LastDeadlineCheck"));
    EXPECT_TRUE(Same(*StoredTime(L"LastDeadlineCheck"), now_));

    DeadlineNotGenerator later(nullptr, &server_, &user_, &password_, &settings_);
    EXPECT_FALSE(later.mbIsDue());
}

TEST_F(CheckTimesTest, TheStatusDeadlineJobRunsWhenMoreThanAnHourHasPassed) {
    struct Case {
        const char* what;
        std::optional<SYSTEMTIME> stored;
        bool due;
    };
    // The limit is strict: 3600 seconds are not enough, 3601 are. A stored time ahead of the clock
    // or with impossible fields makes the job due, so a bad value cannot hold it back. The last
    // three times are written out as raw fields, since Time() is meant for real dates.
    const Case cases[] = {
        {"never run", std::nullopt, true},
        {"exactly an hour ago", Time(2024, 8, 5, 9, 0, 0), false},
        {"an hour and a second ago", Time(2024, 8, 5, 8, 59, 59), true},
        {"ten seconds ago", Time(2024, 8, 5, 9, 59, 50), false},
        {"ahead of the clock", Time(2024, 8, 5, 10, 10, 0), true},
        {"before 1970", SYSTEMTIME{1950, 6, 0, 1, 0, 0, 0, 0}, true},
        {"month 13", SYSTEMTIME{2024, 13, 0, 1, 0, 0, 0, 0}, true},
        {"hour 24", SYSTEMTIME{2024, 8, 0, 5, 24, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SHDeleteValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"LastStatusDeadlineCheck");
        if (c.stored) SetTime(L"LastStatusDeadlineCheck", *c.stored);
        StatusDeadlineGenerator job(nullptr, &server_, &user_, &password_, &settings_);
        EXPECT_EQ(job.mbIsDue(), c.due);
    }
}

TEST_F(CheckTimesTest, TheStatusDeadlineCheckIsSavedInWholeSeconds) {
    // The clock now reads 10:00:01.234, and the stored time is expected to be 10:00:01 with the
    // milliseconds dropped.
    clock_.Advance(1234);
    StatusDeadlineGenerator job(nullptr, &server_, &user_, &password_, &settings_);
    job.mvSaveLastCheck();
    ASSERT_TRUE(StoredTime(L"LastStatusDeadlineCheck"));
    EXPECT_TRUE(Same(*StoredTime(L"LastStatusDeadlineCheck"), Time(2024, 8, 5, 10, 0, 1)));
    EXPECT_FALSE(StatusDeadlineGenerator(nullptr, &server_, &user_, &password_, &settings_).mbIsDue());
    // Goes a full second past the hour, so the job is due whether or not the dropped fraction
    // counts towards the elapsed time.
    clock_.Advance(3601 * 1000);
    EXPECT_TRUE(StatusDeadlineGenerator(nullptr, &server_, &user_, &password_, &settings_).mbIsDue());
}

// In the hour that the clocks go back each local time comes twice; the job still runs at most
// once an hour, whatever the zone. One-minute cycles through the autumn change in Berlin
// (2024-10-27, 03:00 summer time becomes 02:00 winter time at 01:00 UTC).
TEST_F(CheckTimesTest, TheStatusDeadlineJobRunsAtMostOnceAnHourThroughAChangeOfDaylightSaving) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    clock_.SetWallTime(WallTimeOf(Time(2024, 10, 26, 23, 30, 0)));  // 01:30 summer time
    int runs = 0;
    // Covers 23:30 to 02:29 UTC. Since exactly 60 minutes is not yet due, the runs fall at minutes
    // 0, 61 and 122, and the next would be minute 183, after the loop. Comparing bare local times
    // would go wrong at minute 90, when the clock falls back to 02:00 and the check saved at 02:31
    // seems to lie ahead.
    for (int minute = 0; minute < 180; ++minute) {
        StatusDeadlineGenerator job(nullptr, &server_, &user_, &password_, &settings_);
        if (job.mbIsDue()) {
            ++runs;
            job.mvSaveLastCheck();
        }
        clock_.Advance(60 * 1000);
    }
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(runs, 3) << "at the start, and after each hour that has passed";
}

TEST_F(CheckTimesTest, FailedArcServersAreCutAtEachSemicolonKeepingTheirFirstPosition) {
    struct Case {
        const wchar_t* text;
        std::vector<std::pair<std::wstring, LONG>> names;
    };
    // Only the ends of the whole text are trimmed; blanks beside an inner semicolon stay in the
    // name. An empty piece between semicolons is a name with its own position, but a final
    // semicolon adds none. In "B;A;B" the repeated B keeps position 1. The expected pairs are
    // listed in name order, the order in which the container is walked, so " B" precedes "A ".
    const Case cases[] = {
        {L" A;B ", {{L"A", 1}, {L"B", 2}}},
        {L"A ; B", {{L" B", 2}, {L"A ", 1}}},
        {L"A;;B", {{L"", 2}, {L"A", 1}, {L"B", 3}}},
        {L"A;B;", {{L"A", 1}, {L"B", 2}}},
        {L"B;A;B", {{L"A", 2}, {L"B", 1}}},
        {L";", {{L"", 1}}},
        {L"  ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.text));
        // A registry string is stored as UTF-16LE with its terminator, hence the two zero bytes
        // counted in the size.
        const std::string bytes = platform::ToUtf16LE(c.text) + std::string(2, '\0');
        ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"FailedArcServers", REG_SZ, bytes.data(),
                              static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
        // The list is read during construction, so the value has to be in the registry before this
        // line.
        DbCaller caller(nullptr, &server_, &user_, &password_);
        std::vector<std::pair<std::wstring, LONG>> got;
        for (const auto& [name, position] : caller.failedArcServers)
            got.emplace_back(std::wstring(name.GetString(), name.GetLength()), position);
        EXPECT_EQ(got, c.names);
    }
}

TEST_F(CheckTimesTest, AMissingFailedArcServersValueLeavesNoServerOutAndAnExpandableOneIsExpanded) {
    EXPECT_TRUE(DbCaller(nullptr, &server_, &user_, &password_).failedArcServers.empty());
    setenv("TESMIRA_TEST_ARC", "Arc1", 1);
    // Expansion turns this text into "Arc1;Arc2". Without it the first name would be the literal
    // percent text, and the lookup of Arc1 would fail.
    const std::string bytes = platform::ToUtf16LE(L"%TESMIRA_TEST_ARC%;Arc2") + std::string(2, '\0');
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"FailedArcServers", REG_EXPAND_SZ, bytes.data(),
                          static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    DbCaller caller(nullptr, &server_, &user_, &password_);
    EXPECT_EQ(caller.failedArcServers.count(L"Arc1"), 1u);
    EXPECT_EQ(caller.failedArcServers.count(L"Arc2"), 1u);
}

}  // namespace
