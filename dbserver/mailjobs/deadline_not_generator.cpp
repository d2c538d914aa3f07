/*
 * Decides from a stored date whether the deadline mails are due, has one database's mails
 * generated and sent per mbRun call, and writes the check time back to the registry. mbIsDue has
 * to come first: it opens the key and fills lastCheck and now, which mbRun and mvSaveLastCheck
 * then use. The free functions turn a SYSTEMTIME into its 16 stored bytes and back, for the
 * status-deadline job too.
 */
#include "dbserver/mailjobs/deadline_not_generator.h"

#include "dbserver/service/service_module.h"
#include "foundation/registry/product.h"
#include "platform/sync/system_time.h"

void EncodeSystemTime(const SYSTEMTIME& time, BYTE (&bytes)[16]) {
    // The weekday stands before the day, as in SYSTEMTIME itself; DecodeSystemTime fills the
    // struct by position and relies on this order.
    const WORD fields[8] = {time.wYear,   time.wMonth,  time.wDayOfWeek, time.wDay,
                            time.wHour,   time.wMinute, time.wSecond,    time.wMilliseconds};
    for (int i = 0; i < 8; ++i) {
        // Low byte first: the year 2024 (0x07E8) becomes E8 07.
        bytes[2 * i] = static_cast<BYTE>(fields[i]);
        bytes[2 * i + 1] = static_cast<BYTE>(fields[i] >> 8);
    }
}

SYSTEMTIME DecodeSystemTime(const BYTE (&bytes)[16]) {
    WORD fields[8];
    for (int i = 0; i < 8; ++i) fields[i] = static_cast<WORD>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return SYSTEMTIME{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]};
}

bool ReadSystemTimeValue(HKEY key, const wchar_t* name, SYSTEMTIME& time) {
    BYTE bytes[16] = {};
    DWORD type = 0, size = sizeof bytes;
    // The size goes in as the buffer's capacity and comes back as the value's length, so a longer
    // value fails the query and a shorter one fails the size test.
    if (RegQueryValueExW(key, name, nullptr, &type, bytes, &size) != ERROR_SUCCESS || type != REG_BINARY ||
        size != sizeof bytes)
        return false;
    time = DecodeSystemTime(bytes);
    return true;
}

DeadlineNotGenerator::DeadlineNotGenerator(SqlServerConnection* connection, const CString* server,
                                           const CString* user, const CString* password,
                                           const MailSettings* settings)
    : DbCaller(connection, server, user, password), settings(settings) {}

DeadlineNotGenerator::~DeadlineNotGenerator() {
    if (key) RegCloseKey(key);
}

bool DeadlineNotGenerator::mbIsDue() {
    if (key) {
        RegCloseKey(key);
        key = nullptr;
    }
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        key = nullptr;
        g_Module.LogError(L"Failed to access registry\nDeadline proc will not be called\n");
        return false;
    }
    // Cleared first, so without a usable stored value the year stays 0, differs from the current
    // one and makes the job due.
    lastCheck = SYSTEMTIME{};
    ReadSystemTimeValue(key, L"LastDeadlineCheck", lastCheck);
    GetLocalTime(&now);
    // The whole date: the day of the month and the weekday alone repeat within weeks and
    // would skip a day's run.
    return lastCheck.wYear != now.wYear || lastCheck.wMonth != now.wMonth || lastCheck.wDay != now.wDay;
}

bool DeadlineNotGenerator::mbRun(const wchar_t* database) {
    return mbRunAndSend(database, *settings, [&](std::vector<NotificationMail>& mails) {
        return connection->mbGenerateDeadlineNotificationMsgs(database, lastCheck, mails);
    });
}

void DeadlineNotGenerator::mvSaveLastCheck() {
    // Written over the old value in one registry change: deleting it first would leave no
    // value at all when the write then fails.
    BYTE bytes[16];
    // This is the time from before the databases ran: a run begun at 23:59 and finished after
    // midnight is stored under the old day, and the new day still gets its own run.
    EncodeSystemTime(now, bytes);
    if (!key || RegSetValueExW(key, L"LastDeadlineCheck", 0, REG_BINARY, bytes, sizeof bytes) != ERROR_SUCCESS)
        g_Module.LogError(L"Failed to save last time deadline notification proc was run to registry\n");
}
