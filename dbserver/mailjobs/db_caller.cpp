#include "dbserver/mailjobs/db_caller.h"

#include "dbserver/mailsender/mail_batch_send.h"
#include "foundation/registry/registry.h"

DbCaller::DbCaller(SqlServerConnection* connection, const CString* server, const CString* user,
                   const CString* password)
    : server(server), user(user), password(password), connection(connection) {
    mvReadFailedArcServers();
}

DbCaller::~DbCaller() = default;

std::vector<CString> SplitFailedArcServers(CString text) {
    std::vector<CString> names;
    text.Trim();
    while (!text.IsEmpty()) {
        const int semicolon = text.Find(L';');
        if (semicolon < 0 || semicolon == text.GetLength() - 1) {
            names.push_back(semicolon < 0 ? text : text.Left(semicolon));
            text.Empty();
        } else {
            names.push_back(text.Left(semicolon));
            text = text.Mid(semicolon + 1);
        }
    }
    return names;
}

void DbCaller::mvReadFailedArcServers() {
    Registry key;
    CString text;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_READ, 0) ||
        !key.mbReadString(L"FailedArcServers", text))
        return;
    LONG position = 0;
    for (const CString& name : SplitFailedArcServers(text)) failedArcServers.emplace(name, ++position);
}

void DbCaller::mvSendMails(std::vector<NotificationMail>& mails, const wchar_t* database,
                           const MailSettings& settings) {
    SendMailBatch(mails, database, settings, *server, *user, *password);
}

bool DbCaller::mbRunAndSend(const wchar_t* database, const MailSettings& settings,
                            const std::function<bool(std::vector<NotificationMail>&)>& procedure) {
    try {
        std::vector<NotificationMail> mails;
        if (!procedure(mails)) return false;
        mvSendMails(mails, database, settings);
        return true;
    } catch (const _com_error& error) {
        LogSendMailFailed(error);
        return false;
    }
}
