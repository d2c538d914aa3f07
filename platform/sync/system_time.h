#pragma once
// Time from the installed clock (platform/sync/clock.h), so a test with a fake clock
// controls every value here and Sleep returns when the fake clock is advanced past it.
#include "platform/core/wintypes.h"

// Blocks the calling thread for `milliseconds` of the installed clock. 0 only yields;
// INFINITE never returns.
void Sleep(DWORD milliseconds);

// Milliseconds of the monotonic clock; GetTickCount is its low 32 bits and wraps to 0
// every 2^32 ms (about 49.7 days), so differences must be taken as unsigned 32-bit.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// The wall time, in UTC and in the process's local time zone (TZ), with milliseconds and
// the day of the week (0 = Sunday).
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);

// Conversions between SYSTEMTIME and FILETIME (100 ns since 1601-01-01), neither of them
// changing the time zone. SystemTimeToFileTime ignores wDayOfWeek and refuses a field out
// of range (year 1601 to 30827, month 1 to 12, a day the month has, hour to 23, minute and
// second to 59, milliseconds to 999) with FALSE and ERROR_INVALID_PARAMETER;
// FileTimeToSystemTime refuses a value of 2^63 or more the same way.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
