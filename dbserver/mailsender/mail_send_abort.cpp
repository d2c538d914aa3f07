/*
 * Passes a stop request on to the offered connection, whichever of the offer and the abort comes
 * first.
 */
#include "dbserver/mailsender/mail_send_abort.h"

#include <utility>

void MailSendAbort::mvOffer(MailConnection* connection) {
    CComPtr<IMailConnectionAbort> next;
    if (connection) connection->QueryInterface(IID_IMailConnectionAbort, reinterpret_cast<void**>(&next));
    // Declared before the lock, so the previous connection is released after the mutex is free.
    CComPtr<IMailConnectionAbort> old;
    std::lock_guard<std::mutex> lock(lock_);
    old = std::move(abortable_);
    abortable_ = std::move(next);
    if (abortable_ && mbAborted()) abortable_->Abort();
}

void MailSendAbort::mvAbort() {
    aborted_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(lock_);
    if (abortable_) abortable_->Abort();
}
