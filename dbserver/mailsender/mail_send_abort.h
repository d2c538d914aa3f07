#pragma once
// MailSendAbort: the plug-in connection of the send under way, for a stop on another thread
// to abort. The main mail thread offers each connection it uses (and null when the batch
// ends); mvAbort, from any thread, aborts the connection offered now and every one offered
// later, so a stop that comes between two connections still ends the next exchange at once.
// A connection that answers no IMailConnectionAbort is not aborted, but mbAborted still
// tells the sender that a stop was asked for.
#include <atomic>
#include <mutex>

#include "platform/com/com_ptr.h"
#include "suite/mailplugin/mail_plugin.h"

class MailSendAbort {
public:
    // Main mail thread: the connection of the next exchanges (null: none). The previous one is
    // released on this thread, never by mvAbort.
    void mvOffer(MailConnection* connection);
    // Any thread; once for all.
    void mvAbort();
    bool mbAborted() const { return aborted_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> aborted_{false};
    std::mutex lock_;  // guards abortable_ against mvAbort on another thread
    CComPtr<IMailConnectionAbort> abortable_;
};
