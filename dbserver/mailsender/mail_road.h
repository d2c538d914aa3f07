#pragma once
// MailRoad: what the batch sends of one main mail thread share for the thread's life, handed
// to each of them by the thread's mail jobs: how the plug-in is made, the sender address, the
// stop request and the abort of the exchange under way, and the failures already reported in the current streak. Nothing of it is
// process-wide, so two roads (two tests) never see each other's state. Used by the main mail
// thread only, but for `abort`, which a stop may call from any thread.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/atl/cstring.h"
#include "dbserver/mailsender/mail_send_abort.h"
#include "platform/core/wintypes.h"
#include "suite/mailplugin/mail_plugin.h"

// Makes the plug-in object (class CLSID_MailPlugin, interface IID_MailPlugin) with one
// reference for the caller; a failure code and null when it cannot.
using MailPluginCreator = std::function<HRESULT(MailPlugin** plugin)>;

// The one place where the service makes its mail plug-in.
HRESULT CreateMailPlugin(MailPlugin** plugin);

// The failures of one streak: a text is reported the first time it comes, and again only
// after the streak has ended (a success of what failed).
class FailureStreak {
public:
    // True the first time `text` comes in the streak.
    bool mbFirst(const std::wstring& text) { return reported_.insert(text).second; }
    void mvEnd() { reported_.clear(); }
    // Ends the streak of one text alone.
    void mvEnd(const std::wstring& text) { reported_.erase(text); }

private:
    std::set<std::wstring> reported_;
};

struct MailRoad {
    // Computes the sender address (DefaultSenderAddress) for the road's life.
    MailRoad();

    MailPluginCreator createPlugin = CreateMailPlugin;
    // Asked between two tries of a mail and before each mail: true once the service is to
    // stop, so that nothing holds the thread past a stop request. Never, when empty.
    std::function<bool()> stopRequested;
    // The exchange under way, for the service's stop to abort from its own thread (the main
    // mail thread queues the stop call). Once aborted, the road sends nothing more: an
    // aborted send is no try, and its mail and the ones after it wait in the retry cache.
    std::shared_ptr<MailSendAbort> abort = std::make_shared<MailSendAbort>();
    CString senderAddress;
    FailureStreak initFailures;  // ends when the plug-in initialises
    FailureStreak sendFailures;  // ends when a mail is sent
    FailureStreak journalFailures;  // per database: ends when its journal is written
    // "<database>\<entry>" of the cached mails that were sent but whose entries could not be
    // removed: a later batch removes such an entry rather than send its mail again.
    std::set<std::wstring> sentUnremoved;
};
