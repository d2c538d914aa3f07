#include "dbserver/mailsender/mail_batch_send.h"

#include <cstdint>

#include "dbserver/mailcache/mail_cache.h"
#include "dbserver/mailsender/mail_plugin_sender.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/product.h"
#include "foundation/strings/ts_text.h"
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

// How the road names a cached mail that was sent but whose entry could not be removed.
std::wstring SentKey(const wchar_t* database, const NotificationMail& mail) {
    return std::wstring(database) + L'\\' + mail.cacheKey.moText();
}

// The mails that this cycle did not try. Only a try uses a retry or moves "Last Run" on, so
// a mail with an entry (one from the cache, or a new one in its journal entry) keeps it as it
// is and is taken up first by a later cycle; a new mail that has no entry yet (its journal
// failed) gets one now, as its journal would have left it: all its retries, never tried.
// The number of those that could not be kept.
size_t KeepUntried(const wchar_t* database, std::vector<NotificationMail>& mails, size_t from) {
    std::vector<NotificationMail> unkept;
    for (size_t i = from; i < mails.size(); ++i)
        if (!IsCached(mails[i])) unkept.push_back(mails[i]);
    if (unkept.empty()) return 0;
    MailCache::mbJournal(database, unkept);
    size_t next = 0, dropped = 0;
    for (size_t i = from; i < mails.size(); ++i)
        if (!IsCached(mails[i])) {
            mails[i].cacheKey = unkept[next++].cacheKey;
            if (!IsCached(mails[i])) ++dropped;
        }
    return dropped;
}

void FillMessage(MailMessage* message, const NotificationMail& mail, const CString& senderAddress) {
    CString displayName = GetProductDisplayName(kDefaultProductDisplayName);
    displayName += L" MailService";
    _bstr_t address(senderAddress.GetString()), name(displayName.GetString()), subject(mail.subject.GetString()),
        body(mail.body.GetString()), recipients(mail.recipients.GetString());
    CheckPluginCall(message->SetSender(address, name, MAILPLUGIN_SENDER_FROM), message);
    CheckPluginCall(message->SetSubject(subject), message);
    CheckPluginCall(message->SetBody(body), message);
    CheckPluginCall(message->PrepareRecipients(), message);
    CheckPluginCall(message->SetRecipients(recipients, MAILPLUGIN_RECIPIENTS_TO), message);
}

// Removes a sent mail from the cache. Memory that runs out is tried once more, after the
// failed try has given back what it held, so that a sent mail is not sent again. An entry
// that stays (the registry cannot be written now) is noted on the road, whose later batches
// remove it in place of sending the mail again.
void RemoveSent(const wchar_t* database, const NotificationMail& mail, std::vector<CString>& bodies,
                MailRoad& road) {
    bool removed = false;
    try {
        removed = MailCache::mbRemove(database, mail, bodies);
    } catch (const _com_error&) {
        removed = MailCache::mbRemove(database, mail, bodies);
    }
    const std::wstring key = SentKey(database, mail);
    if (removed)
        road.sentUnremoved.erase(key);
    else
        road.sentUnremoved.insert(key);
}

// The body files of the batch's removals leave the disk when the batch ends, however it ends.
class DeferredBodies {
public:
    explicit DeferredBodies(const wchar_t* database) : database_(database) {}
    ~DeferredBodies() {
        try {
            MailCache::mvDeleteBodies(database_, bodies);
        } catch (...) {
            // Out of memory while unwinding: the files stay, and no entry names them.
        }
    }
    std::vector<CString> bodies;

private:
    const wchar_t* database_;
};

}  // namespace

void LogSendMailFailed(const _com_error& error, FailureStreak* streak) {
    const std::wstring text =
        FormatTsText(41, L"Send mail failed:\n%s\n%s\n%s", error.Description(), error.ErrorMessage(), error.Source());
    if (!streak || streak->mbFirst(text)) g_Module.LogError(L"%s", text.c_str());
}

MailBatch::MailBatch(std::vector<NotificationMail>& mails, const wchar_t* database)
    : mails_(mails), database_(database) {}

bool MailBatch::mbJournal() { return MailCache::mbJournal(database_, mails_); }

void MailBatch::mvSend(const MailSettings& settings, const CString& server, const CString& user,
                       const CString& password, MailRoad& road) {
    if (mails_.empty()) return;
    auto stopping = [&road] {
        return (road.stopRequested && road.stopRequested()) || (road.abort && road.abort->mbAborted());
    };
    DeferredBodies removed(database_);
    size_t next = 0;  // the first mail that this cycle has not dealt with
    size_t dropped = 0;  // mails with tries to come that the cache could not keep
    {
        MailPluginSender sender(road.createPlugin, &road.sendFailures, road.abort.get());
        std::wstring failure;
        if (!sender.mbInit(server, CString(database_), user, password, &failure)) {
            const std::wstring text = platform::WFormat(
                L"The mail plug-in could not be initialised; the mails of database '%s' wait in the retry "
                L"cache.\n%s",
                database_, failure.c_str());
            if (road.initFailures.mbFirst(text)) g_Module.LogError(L"%s", text.c_str());
        } else {
            road.initFailures.mvEnd();
            try {
                CheckPluginCall(sender.plugin->CreateMessage(&sender.message), sender.plugin.p);
            } catch (const _com_error& error) {
                LogSendMailFailed(error, &road.sendFailures);
            }
            const auto mayRetry = [&] { return !BudgetSpent(settings) && !stopping(); };
            for (; sender.message && next < mails_.size() && !stopping(); ++next) {
                // The budget is spent: this mail and the ones after it are not tried.
                if (BudgetSpent(settings)) break;
                NotificationMail& mail = mails_[next];
                if (IsCached(mail) && road.sentUnremoved.count(SentKey(database_, mail))) {
                    RemoveSent(database_, mail, removed.bodies, road);  // sent already: not again
                    continue;
                }
                bool sent = false;
                try {
                    FillMessage(sender.message, mail, road.senderAddress);
                    sent = sender.mbSend(mayRetry);
                } catch (const _com_error& error) {
                    // This mail's data, not the plug-in: a failed try of it, and on to the next.
                    LogSendMailFailed(error, &road.sendFailures);
                }
                // Aborted by the stop: this mail was not tried and waits with the rest.
                if (!sent && sender.mbAborted()) break;
                if (!sent && mail.retries != 0) {
                    // A mail sent from memory (its journal failed) that cannot be kept now is
                    // lost, and is reported so rather than as a try to come.
                    if (!MailCache::mbStore(database_, mail) && !IsCached(mail)) ++dropped;
                } else if (IsCached(mail))
                    RemoveSent(database_, mail, removed.bodies, road);
            }
        }
    }
    dropped += KeepUntried(database_, mails_, next);
    if (dropped != 0)
        g_Module.LogError(L"Send mail failed:\n%u mails of database '%s' are dropped: they were not sent and the "
                          L"retry cache cannot be written.",
                          static_cast<unsigned>(dropped), database_);

    if (BudgetSpent(settings))
        g_Module.LogErrorTs(77,
                            L"Failed to send SMTP notifications. The time to process pending SMTP notifications in "
                            L"MailCache has exceeded %d seconds.",
                            settings.AllowedNotificationsTime);
}

void SendMailBatch(std::vector<NotificationMail>& mails, const wchar_t* database, const MailSettings& settings,
                   const CString& server, const CString& user, const CString& password, MailRoad& road) {
    MailBatch batch(mails, database);
    batch.mbJournal();
    batch.mvSend(settings, server, user, password, road);
}
