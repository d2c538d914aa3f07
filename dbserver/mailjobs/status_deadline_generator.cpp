/*
 * Decides from a stored UTC time whether the status-deadline mails are due, has one database's
 * mails generated and sent per mbRun call, and stores a new time afterwards. mbIsDue and
 * mvSaveLastCheck each open the registry key for themselves, so no handle is held while the
 * databases run. The stored time serves the due check alone; the procedure call does not receive
 * it.
 */
#include "dbserver/mailjobs/status_deadline_generator.h"

#include <ctime>

#include "dbserver/mailjobs/deadline_not_generator.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/registry.h"
#include "platform/sync/clock.h"
#include "platform/sync/system_time.h"

namespace {
constexpr int64_t kSecondsBetweenRuns = 3600;
}  // namespace

int64_t UtcTimeToSeconds(const SYSTEMTIME& utc) {
    // Checked before the conversion because timegm accepts fields out of range and carries them
    // over: month 13 would silently become January of the next year.
    if (utc.wYear < 1970 || utc.wMonth < 1 || utc.wMonth > 12 || utc.wDay < 1 || utc.wDay > 31 || utc.wHour > 23 ||
        utc.wMinute > 59 || utc.wSecond > 59)
        return 0;
    struct tm parts {};
    // A tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
    parts.tm_year = utc.wYear - 1900;
    parts.tm_mon = utc.wMonth - 1;
    parts.tm_mday = utc.wDay;
    parts.tm_hour = utc.wHour;
    parts.tm_min = utc.wMinute;
    parts.tm_sec = utc.wSecond;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    const time_t seconds = timegm(&parts);
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

StatusDeadlineGenerator::StatusDeadlineGenerator(SqlServerConnection* connection, const CString* server,
                                                 const CString* user, const CString* password,
                                                 const MailSettings* settings)
    : DbCaller(connection, server, user, password), settings(settings) {}

bool StatusDeadlineGenerator::mbIsDue() {
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_READ, 0)) {
        g_Module.LogError(L"Failed to read MailService key.\nStatus deadline proc will not be called!\n");
        return false;
    }
    SYSTEMTIME stored{};
    lastCheck = ReadSystemTimeValue(key.key, L"LastStatusDeadlineCheck", stored) ? UtcTimeToSeconds(stored) : 0;
    const int64_t now = platform::NowSeconds();
    // The comparison is strict: after a check stored at 10:00:00 the job is not yet due at
    // 11:00:00, but is at 11:00:01. A lastCheck of 0 passes the first test with any present-day
    // clock.
    return lastCheck + kSecondsBetweenRuns < now || lastCheck > now;
}

bool StatusDeadlineGenerator::mbRun(const wchar_t* database) {
    return mbRunAndSend(database, *settings, [&](std::vector<NotificationMail>& mails) {
        return connection->mbGenerateStatusDeadlineMsgs(database, mails);
    });
}

void StatusDeadlineGenerator::mvSaveLastCheck() {
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, 0)) {
        g_Module.LogError(
            L"Failed to open MailService key.\nStatus deadline last run time was not written to registry.\n");
        return;
    }
    // In UTC, in the value's layout: a local time repeats in the hour that the clocks go back,
    // and read back as the earlier one it would make the job due in every cycle of that hour.
    SYSTEMTIME now{};
    // Taken at the save and not in mbIsDue, so when the save follows the databases' runs, the hour
    // counts from their end: a run from 10:00 to 10:20 is next due after 11:20.
    GetSystemTime(&now);
    now.wMilliseconds = 0;
    BYTE bytes[16];
    EncodeSystemTime(now, bytes);
    if (RegSetValueExW(key.key, L"LastStatusDeadlineCheck", 0, REG_BINARY, bytes, sizeof bytes) != ERROR_SUCCESS)
        g_Module.LogError(L"Failed to save last run time of status deadline to registry\n");
}
