/*
 * Turns readings of the installed clock into tick counts and calendar fields, converts between
 * SYSTEMTIME and FILETIME, and sleeps by way of the wait core. Calendar work runs on whole day
 * numbers: a count of 100 ns ticks since 1601 is split into days and a remainder, and the days are
 * shifted to a 1970 base for the two civil date helpers. GetSystemTime and FileTimeToSystemTime
 * share that path; GetLocalTime leaves the calendar and the zone to localtime_r.
 */
#include "platform/sync/system_time.h"

#include <ctime>
#include <thread>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/clock.h"
#include "platform/sync/wait_core.h"

namespace {

constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
// 369 years of 365 days plus 89 leap days (92 multiples of 4, less 1700, 1800 and 1900): 134685 +
// 89.
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr uint64_t kUnixEpochAsFileTime = kDaysFrom1601To1970 * kTicksPerDay;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 is the number of days before the n-th month after March: 0, 31, 61 and so
    // on. For 1970-01-01, n is 10 and doy 306; with era 4 and yoe 369, doe is 135080, and 584388 +
    // 135080 - 719468 gives day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same 400-year eras of 146097 days and years that begin in
// March.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096, this
    // is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too
    // far.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Splits a tick count since 1601 into UTC fields by taking off days, hours, minutes and seconds in
// turn; what is left below a millisecond is dropped.
void FromFileTimeValue(uint64_t value, SYSTEMTIME* out) {
    const uint64_t days = value / kTicksPerDay;
    uint64_t rest = value % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(static_cast<int64_t>(days) - kDaysFrom1601To1970, &y, &m, &d);
    out->wYear = static_cast<WORD>(y);
    out->wMonth = static_cast<WORD>(m);
    out->wDay = static_cast<WORD>(d);
    out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    out->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    out->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
    rest %= 60 * kTicksPerSecond;
    out->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    out->wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / kTicksPerMs);
}

}  // namespace

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    // With no objects and no input to watch, only the timeout can end this wait.
    platform::sync_detail::WaitAny({}, nullptr, milliseconds);
}

DWORD GetTickCount() { return static_cast<DWORD>(platform::CurrentClock().MonotonicMs()); }

ULONGLONG GetTickCount64() { return platform::CurrentClock().MonotonicMs(); }

void GetSystemTime(SYSTEMTIME* time) { FromFileTimeValue(platform::CurrentClock().WallTime(), time); }

void GetLocalTime(SYSTEMTIME* time) {
    // The unsigned difference wraps for a wall time before 1970, and the cast turns it into the
    // negative count it stands for.
    const int64_t since1970 = static_cast<int64_t>(platform::CurrentClock().WallTime() - kUnixEpochAsFileTime);
    int64_t seconds = since1970 / static_cast<int64_t>(kTicksPerSecond);
    int64_t ticks = since1970 % static_cast<int64_t>(kTicksPerSecond);
    // Division truncates towards zero, so one tick before 1970 gives second 0 and tick -1; this
    // makes it second -1 and tick 9999999, which shows as 999 ms.
    if (ticks < 0) {
        ticks += kTicksPerSecond;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    time->wYear = static_cast<WORD>(local.tm_year + 1900);
    time->wMonth = static_cast<WORD>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    time->wDay = static_cast<WORD>(local.tm_mday);
    time->wHour = static_cast<WORD>(local.tm_hour);
    time->wMinute = static_cast<WORD>(local.tm_min);
    // A leap second from the zone data shows as second 59, as Windows has no second 60.
    time->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    time->wMilliseconds = static_cast<WORD>(ticks / static_cast<int64_t>(kTicksPerMs));
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    // The order matters: the pointers are tested before they are read, and the month before
    // DaysInMonth uses it as an index.
    if (st == nullptr || ft == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Years from 1601 on make the sum zero or more, so the cast to unsigned keeps its value.
    const uint64_t days = static_cast<uint64_t>(DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970);
    const uint64_t value = days * kTicksPerDay + (st->wHour * 3600ull + st->wMinute * 60ull + st->wSecond) * kTicksPerSecond +
                           st->wMilliseconds * kTicksPerMs;
    ft->dwLowDateTime = static_cast<DWORD>(value);
    ft->dwHighDateTime = static_cast<DWORD>(value >> 32);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (ft == nullptr || st == nullptr || (ft->dwHighDateTime & 0x80000000u) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32.
    FromFileTimeValue((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime, st);
    return TRUE;
}
