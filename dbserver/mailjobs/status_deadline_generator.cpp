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

int64_t LocalTimeToSeconds(const SYSTEMTIME& local) {
    if (local.wYear < 1970 || local.wMonth < 1 || local.wMonth > 12 || local.wDay < 1 || local.wDay > 31 ||
        local.wHour > 23 || local.wMinute > 59 || local.wSecond > 59)
        return 0;
    struct tm parts {};
    parts.tm_year = local.wYear - 1900;
    parts.tm_mon = local.wMonth - 1;
    parts.tm_mday = local.wDay;
    parts.tm_hour = local.wHour;
    parts.tm_min = local.wMinute;
    parts.tm_sec = local.wSecond;
    parts.tm_isdst = -1;  // whether daylight saving applies is the zone's to say
    const time_t seconds = mktime(&parts);
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

int64_t NowSeconds() {
    constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
    constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
    return (static_cast<int64_t>(platform::CurrentClock().WallTime()) - kUnixEpochAsFileTime) /
           kFileTimeUnitsPerSecond;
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
    lastCheck = ReadSystemTimeValue(key.key, L"LastStatusDeadlineCheck", stored) ? LocalTimeToSeconds(stored) : 0;
    const int64_t now = NowSeconds();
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
    SYSTEMTIME now{};
    GetLocalTime(&now);
    now.wMilliseconds = 0;
    BYTE bytes[16];
    EncodeSystemTime(now, bytes);
    if (RegSetValueExW(key.key, L"LastStatusDeadlineCheck", 0, REG_BINARY, bytes, sizeof bytes) != ERROR_SUCCESS)
        g_Module.LogError(L"Failed to save last run time of status deadline to registry\n");
}
