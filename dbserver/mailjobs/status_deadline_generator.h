#pragma once
// StatusDeadlineGenerator: the status-deadline job, at most once an hour. mbIsDue reads the
// stored time of the last run (LastStatusDeadlineCheck, a SYSTEMTIME in UTC, so that daylight
// saving cannot make the job run more often than once an hour); when due, mbRun runs
// UpdateDocumentStatusDeadline and GenerateStatusDeadlineMsgs in each vault database and
// sends the mails, and mvSaveLastCheck then stores the time of now. Used by the main mail
// thread only, for one cycle.
#include <cstdint>

#include "dbserver/mailjobs/db_caller.h"
#include "platform/core/wintypes.h"

class StatusDeadlineGenerator : public DbCaller {
public:
    StatusDeadlineGenerator(SqlServerConnection* connection, const CString* server, const CString* user,
                            const CString* password, const MailSettings* settings);

    // Due when more than 3600 seconds have passed since the stored check, when none is stored
    // (a value that is not a valid time from 1970 on counts as none), and when the
    // stored check lies in the future (the clock was set back), so that no setting of the
    // clock can hold the job back. False, with an error event, when the key cannot be opened.
    bool mbIsDue();
    // As DeadlineNotGenerator::mbRun, with the status-deadline procedures.
    bool mbRun(const wchar_t* database);
    // Stores the time of now in UTC (milliseconds 0); error events when it cannot.
    void mvSaveLastCheck();

    const MailSettings* settings;
    int64_t lastCheck = 0;  // seconds since 1970 of the stored check, 0 when none
};

// Seconds since 1970 of a UTC time, or 0 when it is not a valid time from 1970 on.
int64_t UtcTimeToSeconds(const SYSTEMTIME& utc);
