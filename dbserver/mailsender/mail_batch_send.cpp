#include "dbserver/mailsender/mail_batch_send.h"

#include <cstdint>

#include "dbserver/mailcache/mail_cache.h"
#include "dbserver/mailsender/default_sender_address.h"
#include "dbserver/mailsender/mail_plugin_sender.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/product.h"
#include "platform/com/bstr_t.h"
#include "platform/sync/system_time.h"

namespace {

// In 64 bits: the product of a large setting and 1000 must not wrap to a short budget. The
// tick difference is taken in 32 bits, so a wrap of the tick counter is harmless.
bool BudgetSpent(const MailSettings& settings) {
    const DWORD elapsed = GetTickCount() - settings.ReadTick;
    return static_cast<uint64_t>(elapsed) > static_cast<uint64_t>(settings.AllowedNotificationsTime) * 1000u;
}

bool IsCached(const NotificationMail& mail) { return !mail.cacheKey.IsEmpty(); }

// A mail that this cycle did not try: a new one is kept for a later cycle with at least one
// retry (its journal entry renewed as a store after a try would leave it, or a new entry when
// it has none), a mail that came from the cache keeps its entry as it is.
void KeepUntried(const wchar_t* database, NotificationMail& mail, bool fresh) {
    if (!fresh) return;
    if (mail.retries == 0) mail.retries = 1;
    MailCache::mvStore(database, mail);
}

// A try that failed before the plug-in saw the mail. A new mail keeps at least one retry, so a
// fault of the plug-in never loses it at once; a cached one uses up one of its retries, so a
// mail that can never be built leaves the cache in the end.
void FailedBuild(const wchar_t* database, NotificationMail& mail, bool fresh) {
    if (fresh) {
        KeepUntried(database, mail, fresh);
    } else if (mail.retries != 0) {
        MailCache::mvStore(database, mail);
    } else {
        MailCache::mvRemove(database, mail);
    }
}

void FillMessage(MailMessage* message, const NotificationMail& mail) {
    CString displayName = GetProductDisplayName(kDefaultProductDisplayName);
    displayName += L" MailService";
    _bstr_t address(DefaultSenderAddress().GetString()), name(displayName.GetString()),
        subject(mail.subject.GetString()), body(mail.body.GetString()), recipients(mail.recipients.GetString());
    CheckPluginCall(message->SetSender(address, name, MAILPLUGIN_SENDER_FROM), message);
    CheckPluginCall(message->SetSubject(subject), message);
    CheckPluginCall(message->SetBody(body), message);
    CheckPluginCall(message->PrepareRecipients(), message);
    CheckPluginCall(message->SetRecipients(recipients, MAILPLUGIN_RECIPIENTS_TO), message);
}

}  // namespace

void LogSendMailFailed(const _com_error& error) {
    g_Module.LogErrorTs(41, L"Send mail failed:\n%s\n%s\n%s", error.Description(), error.ErrorMessage(),
                        error.Source());
}

void SendMailBatch(std::vector<NotificationMail>& mails, const wchar_t* database, const MailSettings& settings,
                   const CString& server, const CString& user, const CString& password) {
    if (mails.empty()) return;
    // Write-ahead: every new mail is in the retry cache before the first one is sent, so that
    // from here on a crash cannot lose it. From then on it is a cached mail like any other,
    // except where this cycle leaves it untried: `fresh` keeps that apart.
    std::vector<bool> fresh(mails.size());
    for (size_t i = 0; i < mails.size(); ++i) {
        if (IsCached(mails[i])) continue;
        fresh[i] = true;
        MailCache::mvJournal(database, mails[i]);
    }

    size_t next = 0;  // the first mail that this cycle has not dealt with
    {
        MailPluginSender sender;
        if (sender.mbInit(server, CString(database), user, password)) {
            bool building = false;
            try {
                CheckPluginCall(sender.plugin->CreateMessage(&sender.message), sender.plugin.p);
                for (; sender.message && next < mails.size(); ++next) {
                    NotificationMail& mail = mails[next];
                    building = true;
                    FillMessage(sender.message, mail);
                    building = false;
                    if (BudgetSpent(settings)) {
                        if (mail.retries == 0) mail.retries = 1;
                        MailCache::mvStore(database, mail);
                    } else if (!sender.mbSend() && mail.retries != 0) {
                        MailCache::mvStore(database, mail);
                    } else if (IsCached(mail)) {
                        MailCache::mvRemove(database, mail);
                    }
                }
            } catch (const _com_error& error) {
                LogSendMailFailed(error);
                if (building) {
                    FailedBuild(database, mails[next], fresh[next]);
                    ++next;
                }
            }
        }
    }
    for (; next < mails.size(); ++next) KeepUntried(database, mails[next], fresh[next]);

    if (BudgetSpent(settings))
        g_Module.LogErrorTs(77,
                            L"Failed to send SMTP notifications. The time to process pending SMTP notifications in "
                            L"MailCache has exceeded %d seconds.",
                            settings.AllowedNotificationsTime);
}
