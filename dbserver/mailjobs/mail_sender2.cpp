#include "dbserver/mailjobs/mail_sender2.h"

#include <algorithm>
#include <cstdint>

#include "dbserver/mailcache/mail_cache.h"

MailSender2::MailSender2(SqlServerConnection* connection, const CString* server, const CString* user,
                         const CString* password, const MailSettings* settings)
    : DbCaller(connection, server, user, password), settings(settings) {}

bool MailSender2::mbRun(const wchar_t* database) {
    // The due entries are read before the procedure hands its mails out, so that nothing
    // stands between the procedure's return and the journalling of its mails, and a mail
    // journalled in this cycle is never loaded a second time. A cycle loads only what one
    // batch can send within its budget, oldest first; the rest waits for later cycles.
    std::vector<NotificationMail> due;
    const uint64_t budgetMails = uint64_t(settings->AllowedNotificationsTime) * kMostMailsPerSecond;
    MailCache::mvLoadDue(database, due, static_cast<size_t>(std::max<uint64_t>(1, budgetMails)),
                         kMostCachedBodyBytes);
    return mbRunAndSend(
        database, *settings,
        [&](std::vector<NotificationMail>& mails) {
            return connection->mbGenerateNotificationMsgs(database, mails,
                                                          static_cast<int>(settings->NumActionsToProcess));
        },
        std::move(due));
}
