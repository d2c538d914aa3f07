#include "dbserver/mailjobs/mail_sender2.h"

#include <iterator>

#include "dbserver/mailcache/mail_cache.h"

MailSender2::MailSender2(SqlServerConnection* connection, const CString* server, const CString* user,
                         const CString* password, const MailSettings* settings)
    : DbCaller(connection, server, user, password), settings(settings) {}

bool MailSender2::mbRun(const wchar_t* database) {
    // The due entries are read before the procedure hands its mails out, so that nothing
    // stands between the procedure's return and the journalling of its mails (the batch
    // send's first step), and a mail journalled in this cycle is never loaded a second time.
    std::vector<NotificationMail> due;
    MailCache::mvLoadDue(database, due);
    std::vector<NotificationMail> mails;
    if (!connection->mbGenerateNotificationMsgs(database, mails, static_cast<int>(settings->NumActionsToProcess)))
        return false;
    mails.insert(mails.end(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
    mvSendMails(mails, database, *settings);
    return true;
}
