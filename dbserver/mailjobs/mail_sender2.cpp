#include "dbserver/mailjobs/mail_sender2.h"

#include "dbserver/mailcache/mail_cache.h"

MailSender2::MailSender2(SqlServerConnection* connection, const CString* server, const CString* user,
                         const CString* password, const MailSettings* settings)
    : DbCaller(connection, server, user, password), settings(settings) {}

bool MailSender2::mbRun(const wchar_t* database) {
    std::vector<NotificationMail> mails;
    if (!connection->mbGenerateNotificationMsgs(database, mails, static_cast<int>(settings->NumActionsToProcess)))
        return false;
    MailCache::mvLoadDue(database, mails);
    mvSendMails(mails, database, *settings);
    return true;
}
