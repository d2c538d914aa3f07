#pragma once
// MailSender2: the notification job of one vault database. It runs GenerateNotificationMsgs,
// puts the database's due mails of the retry cache (read just before the procedure runs)
// behind the new ones and sends the batch within the cycle's mail budget; the batch send
// journals the new mails before it sends any. Used by the main mail thread only, for one
// cycle.
#include "dbserver/mailjobs/db_caller.h"

class MailSender2 : public DbCaller {
public:
    // `settings` is the record that the cycle read for its mail jobs (its read tick starts
    // the budget); it must outlive the job.
    MailSender2(SqlServerConnection* connection, const CString* server, const CString* user, const CString* password,
                const MailSettings* settings);

    // False when the procedure failed (the connection reported it; nothing is sent and the
    // cache is left as it was); true once the batch was handed to the sender. A _com_error of
    // the retry cache or the sender leaves the call.
    bool mbRun(const wchar_t* database);

    const MailSettings* settings;
};
