#pragma once
// The send of one vault database's batch of mails (the body of DbCaller::mvSendMails), on the
// main mail thread, within the cycle's mail budget, in two steps:
//
// mbJournal: every new mail of the batch (empty cacheKey) is written to the retry cache in one
// durable step (MailCache::mbJournal) and carries its entry's name from then on, so that a
// crash at any later point cannot lose it: after a restart it is due at once with all its
// retries. The caller commits the procedure's hand-out only after it (DbCaller).
//
// mvSend: for each mail in order, one message object of the batch is filled (sender, subject,
// body, recipients) and handed to the plug-in with MailPluginSender::mbSend, unless the budget
// (AllowedNotificationsTime seconds from settings.ReadTick) is spent or the service is to stop;
// the budget and the stop request are also asked between the tries of one mail. Afterwards:
// - sent: the mail leaves the retry cache (a new one leaves no entry and no body file); an
//   entry that cannot be removed now (the registry cannot be written) is noted on the road,
//   and a later batch of the road removes it instead of sending the mail again;
// - not sent, retries left: the mail stays in the retry cache with one retry less and the
//   time of the try;
// - not sent, no retries left: the mail leaves the cache (so a new one is dropped);
// - its message could not be filled (the plug-in refuses a value, such as a recipient that is
//   no address): error event 41, and the mail counts as a failed try, as above; the rest of
//   the batch goes on;
// - not tried because the budget is spent or a stop was requested, or its send aborted by the
//   stop (MailRoad::abort) midway: it stays in the retry cache as it was, with its retries
//   and its "Last Run" (a new one in its journal entry, never tried, so with at least one try
//   to come), and a later cycle takes it up first, oldest first. Only a try uses a retry.
// A mail is never lost by a failure of the plug-in itself: when the plug-in cannot be
// created or initialised (reported once per streak, with the plug-in's text), or no message
// object can be made, no mail is tried and every one keeps its entry as above. Failures that repeat
// are reported once per streak of the road (mail_road.h). When the budget is spent after a
// non-empty batch, one error event (text 77) follows.
//
// `retries` and `cacheKey` of some mails are changed in place. A new mail that could not be
// journalled (the cache cannot be written) is still sent, from memory, and kept or dropped as
// above; when it has tries to come but cannot be kept, it is lost, and the batch ends with
// one error event that counts such mails as dropped. (DbCaller sends such a batch only
// where the vault's hand-out is committed already.) A
// _com_error of the retry cache (memory exhausted) leaves the call at once, for the cycle's
// edge; a mail that was sent has left the cache by then, and the others keep what the cache
// holds of them.
#include <vector>

#include "dbserver/mailsender/mail_road.h"
#include "dbserver/vaultdb/vault_records.h"
#include "foundation/registry/mail_settings.h"
#include "platform/atl/cstring.h"
#include "platform/com/com_error.h"

class MailBatch {
public:
    // The mails of `database`; the ones without a cacheKey now are the batch's new mails.
    // Both must outlive the object; mails may be appended (cached ones) before mvSend.
    MailBatch(std::vector<NotificationMail>& mails, const wchar_t* database);

    // Journals the new mails; true when every one of them is in the retry cache (or there
    // was none).
    bool mbJournal();
    void mvSend(const MailSettings& settings, const CString& server, const CString& user, const CString& password,
                MailRoad& road);

private:
    std::vector<NotificationMail>& mails_;
    const wchar_t* database_;
};

// Journals and sends at once.
void SendMailBatch(std::vector<NotificationMail>& mails, const wchar_t* database, const MailSettings& settings,
                   const CString& server, const CString& user, const CString& password, MailRoad& road);

// Error event 41 for a mail that could not be built or sent: the error's description, its
// system message and its source; once per streak when one is given.
void LogSendMailFailed(const _com_error& error, FailureStreak* streak = nullptr);
