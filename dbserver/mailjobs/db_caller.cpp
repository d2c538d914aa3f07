#include "dbserver/mailjobs/db_caller.h"

#include <optional>

#include "dbserver/mailsender/mail_batch_send.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/registry.h"
#include "platform/core/wformat.h"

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
    std::optional<MailRoad> own;
    SendMailBatch(mails, database, settings, *server, *user, *password, road ? *road : own.emplace());
}

bool DbCaller::mbRunAndSend(const wchar_t* database, const MailSettings& settings,
                            const std::function<bool(std::vector<NotificationMail>&)>& procedure,
                            std::vector<NotificationMail> cached) {
    std::vector<NotificationMail> mails;
    // Whatever leaves this scope before the commit (memory running out in the journal) rolls
    // the hand-out back, so that no later statement commits it with the mails unkept.
    struct HandOut {
        SqlServerConnection* connection;
        bool open;
        ~HandOut() {
            try {
                if (open) connection->mvRollbackTransaction();
            } catch (...) {
                // No memory even for the report: the server rolls back when the link ends.
            }
        }
    } handOut{connection, connection->mbBeginTransaction()};
    const bool marked = handOut.open && connection->mbMarkHandOut();
    const bool ran = procedure(mails);
    MailBatch batch(mails, database);
    const bool journalled = batch.mbJournal();
    // A road of its own only without the thread's: making one reads the sender address.
    std::optional<MailRoad> own;
    MailRoad& mailRoad = road ? *road : own.emplace();
    const std::wstring journalFailure = platform::WFormat(
        L"The mails of database '%s' could not be written to the retry cache (is its disk full, or its registry "
        L"hive locked or damaged?). None of them was sent; the vault hands them out again once the cache can be "
        L"written.",
        database);
    bool committed = true;
    // A procedure that committed (or rolled back) inside itself has ended the transaction:
    // its hand-out may be committed already, so rolling back would not bring the mails back.
    // Only a mark that is gone tells so; without a mark the hand-out counts as held.
    const bool holdBack = handOut.open && !journalled && !(marked && !connection->mbHandOutStillOpen());
    if (handOut.open) {
        handOut.open = false;
        if (holdBack) {
            // Sent unkept, a mail whose try fails would be lost: the vault keeps the hand-out
            // instead, and the cached mails wait too, as their removal could fail alike.
            connection->mvRollbackTransaction();
            cacheRefused = true;
            if (mailRoad.journalFailures.mbFirst(journalFailure)) g_Module.LogError(L"%s", journalFailure.c_str());
            return ran;
        }
        if (ran)
            committed = connection->mbCommitTransaction();
        else
            connection->mvRollbackTransaction();
    }
    // Without a transaction the procedure's statements committed one by one, and a procedure
    // that ended the transaction itself committed its hand-out: the mails are sent from
    // memory, and the ones that cannot be kept after a failed try are reported as dropped.
    if (journalled) mailRoad.journalFailures.mvEnd(journalFailure);
    // A failed procedure pauses the database: its cached mails wait for a cycle in which it runs.
    if (ran)
        for (NotificationMail& mail : cached) mails.push_back(std::move(mail));
    try {
        batch.mvSend(settings, *server, *user, *password, mailRoad);
    } catch (const _com_error& error) {
        if (error.Error() == E_OUTOFMEMORY) throw;
        LogSendMailFailed(error);
        return false;
    }
    return ran && committed;
}
