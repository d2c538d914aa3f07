#pragma once
// The send of one vault database's batch of mails (the body of DbCaller::mvSendMails), on the
// main mail thread, within the cycle's mail budget.
//
// Before anything is sent, every new mail of the batch (empty cacheKey) is journalled in the
// retry cache (MailCache::mvJournal) and carries its entry's name from then on, so that a
// crash at any later point cannot lose it: after a restart it is due at once with all its
// retries. What a cycle leaves in the cache is the same as if the mail had been kept only in
// memory until its try. Then, for each mail in order, one message object of the batch is
// filled (sender, subject, body, recipients) and handed to the plug-in with
// MailPluginSender::mbSend, unless the budget (AllowedNotificationsTime seconds from
// settings.ReadTick) is spent. Afterwards:
// - sent: the mail leaves the retry cache (a new one leaves no entry and no body file);
// - not sent, retries left: the mail stays in the retry cache with one retry less and the
//   time of the try;
// - not sent, no retries left: the mail leaves the cache (so a new one is dropped);
// - not tried because the budget is spent: it stays in the retry cache with at least one retry.
// A mail is never lost by a failure of the plug-in itself: when the plug-in cannot be created
// or initialised, or no message object can be made, every new mail of the batch goes to the
// retry cache with at least one retry and the cached ones keep their entries as they are.
// A mail whose message cannot be filled (the plug-in refuses a value, such as a line break in
// a recipient or subject) is reported (text 41) and counts as a failed try of that mail; the
// rest of the batch is not tried in this cycle and is kept as after a plug-in failure.
// When the budget is spent after a non-empty batch, one error event (text 77) follows.
//
// `retries` and `cacheKey` of some mails are changed in place. A new mail that cannot be
// journalled (the cache cannot be written) is still sent, and kept or dropped as above. A
// _com_error of the retry cache (memory exhausted) leaves the call; mails journalled by then
// go out in a later cycle.
#include <vector>

#include "dbserver/vaultdb/vault_records.h"
#include "foundation/registry/mail_settings.h"
#include "platform/atl/cstring.h"
#include "platform/com/com_error.h"

void SendMailBatch(std::vector<NotificationMail>& mails, const wchar_t* database, const MailSettings& settings,
                   const CString& server, const CString& user, const CString& password);

// Error event 41 for a mail that could not be built or sent: the error's description, its
// system message and its source.
void LogSendMailFailed(const _com_error& error);
