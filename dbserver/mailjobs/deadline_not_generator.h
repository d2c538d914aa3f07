#pragma once
// DeadlineNotGenerator: the deadline job, once a day. mbIsDue opens the MailService key and
// compares the stored time of the last deadline run (LastDeadlineCheck) with today; when due,
// mbRun runs GenerateDeadlineNotificationMsgs in each vault database and sends the mails, and
// mvSaveLastCheck then stores the time that mbIsDue took. Used by the main mail thread only,
// for one cycle; the key stays open until the job is destroyed.
#include "dbserver/mailjobs/db_caller.h"
#include "platform/core/wintypes.h"
#include "platform/registry/registry_api.h"

class DeadlineNotGenerator : public DbCaller {
public:
    DeadlineNotGenerator(SqlServerConnection* connection, const CString* server, const CString* user,
                         const CString* password, const MailSettings* settings);
    ~DeadlineNotGenerator() override;

    // Due when no check is stored or the stored check is of another calendar day than the
    // local time now (year, month and day compared), so the first cycle of each day runs the
    // job. A stored value that is not 16 bytes of REG_BINARY counts as none. False, with an
    // error event, when the key cannot be opened.
    bool mbIsDue();
    // False when the procedure failed (reported by the connection) or a _com_error was
    // raised while sending (error event 41).
    bool mbRun(const wchar_t* database);
    // Writes the time that mbIsDue took over the stored value; error event when it cannot.
    void mvSaveLastCheck();

    HKEY key = nullptr;
    SYSTEMTIME lastCheck{};
    SYSTEMTIME now{};
    const MailSettings* settings;
};

// The 16 bytes of a SYSTEMTIME as the registry holds it: eight 16-bit little-endian fields.
void EncodeSystemTime(const SYSTEMTIME& time, BYTE (&bytes)[16]);
SYSTEMTIME DecodeSystemTime(const BYTE (&bytes)[16]);
// A 16-byte REG_BINARY value of an open key; false (and `time` untouched) for anything else.
bool ReadSystemTimeValue(HKEY key, const wchar_t* name, SYSTEMTIME& time);
