#pragma once
// MailPluginSender: the mail plug-in objects of one batch of mails, and the send of one mail
// with its attempts.
//
// A sender lives for one batch on the main mail thread (the thread's COM apartment); its
// objects are never shared or kept past the batch. The plug-in's connection is made at the
// first send and reused for the rest of the batch; it is made again only after a failed
// attempt that has attempts left. Between two attempts the sender pauses 200 ms through the
// platform's Sleep (the installed clock).
//
// Reports: an information event per retried attempt ("Failed to connect\nRetrying : %d\n",
// "Failed to send mail\nRetrying : %d\n"), an error event with the plug-in's error text when
// the last attempt fails (texts 39 and 40 of section "TS"), and "Unhandled exception in
// mbSend\n" when a plug-in call raised. With a failure streak, each of these texts is written
// once per streak (a server that keeps refusing writes its few texts once, not at every mail)
// and a sent mail ends the streak. Nothing else is logged.
//
// With a MailSendAbort, each connection is offered to it for the time it is used, so a stop on
// another thread ends a connect or send under way at once; an attempt that fails once the
// abort was asked for ends the send without an event and is no try (mbAborted).
#include <cstdint>
#include <functional>

#include "platform/atl/cstring.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/core/wintypes.h"
#include "dbserver/mailsender/mail_road.h"
#include "suite/mailplugin/mail_plugin.h"

class MailPluginSender {
public:
    // How often a failed attempt is tried again when the SMTP key has no usable value.
    static constexpr DWORD kDefaultRetriesAfterFailure = 5;

    // Reads RetriesAfterFailure (REG_DWORD) of HKLM MailPlugins\SMTP; the default when the key
    // or the value cannot be read. The plug-in is made by `creator` (CreateMailPlugin when
    // empty); `streak` and `abort`, when given, must outlive the sender.
    explicit MailPluginSender(MailPluginCreator creator = {}, FailureStreak* streak = nullptr,
                              MailSendAbort* abort = nullptr);
    // Releases the plug-in objects and frees the connection text.
    ~MailPluginSender();
    MailPluginSender(const MailPluginSender&) = delete;
    MailPluginSender& operator=(const MailPluginSender&) = delete;

    // Creates the plug-in and initialises it for the vault database. True only when the
    // plug-in answered S_OK; every failure (a raised one too) gives false, with the plug-in's
    // text (or the code's) in `failure` when given, and logs nothing.
    bool mbInit(const CString& server, const CString& database, const CString& user, const CString& password,
                std::wstring* failure = nullptr);

    // Sends `message` as it is filled now, with up to RetriesAfterFailure + 1 attempts;
    // `mayRetry`, when given, is asked before each attempt after the first, and false makes
    // the attempt just failed the last (so a spent budget or a stop request ends the mail's
    // tries at once). True when the plug-in accepted it. Never throws.
    bool mbSend(const std::function<bool()>& mayRetry = {});

    DWORD mdwRetriesAfterFailure() const { return retriesAfterFailure; }
    // Whether the last mbSend ended because the abort was asked for: the mail was not tried.
    bool mbAborted() const { return aborted_; }

    CComPtr<MailPlugin> plugin;
    CComPtr<MailConnection> connection;  // null until the first attempt connects
    CComPtr<MailMessage> message;        // filled by the batch send for each mail
    BSTR connectText = nullptr;          // fetched once per sender
    DWORD retriesAfterFailure = kDefaultRetriesAfterFailure;

private:
    void mvReportEvent(const std::wstring& text);
    void mvReportError(const std::wstring& text);
    bool mbAbortAsked() const { return abort_ && abort_->mbAborted(); }
    MailPluginCreator creator_;
    FailureStreak* streak_;
    MailSendAbort* abort_;
    bool aborted_ = false;
    // Error event 39 with the connection's error text, or 40 when it has none.
    void mvLogFailure();
};

// The plug-in's interfaces turn a failure code into a thrown _com_error carrying the
// interface's IID and the error info the object left.
template <class Interface>
void CheckPluginCall(HRESULT hr, Interface* object) {
    if (FAILED(hr)) _com_issue_errorex(hr, object, uuidof<Interface>());
}
