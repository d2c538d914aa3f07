#pragma once
// MailSender2: the notification job of one vault database. It runs GenerateNotificationMsgs,
// puts the database's due mails of the retry cache (read just before the procedure runs)
// behind the new ones and sends the batch within the cycle's mail budget; the batch send
// journals the new mails before it sends any. Used by the main mail thread only, for one
// cycle.
#include "dbserver/mailjobs/db_caller.h"

class MailSender2 : public DbCaller {
public:
    // More mails than a batch can send in a second over any SMTP link, and the bodies of the
    // cached mails one cycle holds in memory (UTF-16 bytes): what mbRun loads of the cache.
    static constexpr uint64_t kMostMailsPerSecond = 1000;
    static constexpr size_t kMostCachedBodyBytes = 64u << 20;

    // `settings` is the record that the cycle read for its mail jobs (its read tick starts
    // the budget); it must outlive the job.
    MailSender2(SqlServerConnection* connection, const CString* server, const CString* user, const CString* password,
                const MailSettings* settings);

    // As DbCaller::mbRunAndSend with GenerateNotificationMsgs and the database's due mails of
    // the retry cache.
    bool mbRun(const wchar_t* database);

    const MailSettings* settings;
};
