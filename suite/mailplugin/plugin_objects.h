#pragma once
// The plug-in's COM classes. Callers outside this folder see only the interfaces of
// mail_plugin.h and the factory functions.
#include <string>
#include <vector>

#include "suite/mailplugin/mail_plugin.h"
#include "suite/mailplugin/mime_message.h"
#include "suite/mailplugin/plugin_object.h"
#include "suite/mailplugin/smtp_session.h"
#include "suite/mailplugin/smtp_settings.h"

namespace mailplugin {

class SmtpMailPlugin final : public PluginObject<MailPlugin> {
public:
    SmtpMailPlugin() : PluginObject(L"MailPlugin.MailPlugin") {}

    HRESULT Init(BSTR server, BSTR database, BSTR user, BSTR password) override;
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT GetConnection(MailConnection** connection) override;
    HRESULT CreateMessage(MailMessage** message) override;
    HRESULT GetConnectText(BSTR* text) override;

private:
    // False in a new object, whose settings_ then hold just their defaults: no server and port 0.
    bool initialised_ = false;
    SmtpSettings settings_;
};

class SmtpMailMessage final : public PluginObject<MailMessage> {
public:
    // Answered only by this class, so that a connection knows a message it can read.
    static constexpr IID kSelfIid = {0x2E6F0B51, 0x6C0D, 0x4A1B, {0x9B, 0x43, 0x51, 0x7A, 0x0C, 0xD2, 0x88, 0x14}};

    SmtpMailMessage() : PluginObject(L"MailPlugin.MailMessage") {}

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT SetBody(BSTR body) override;
    HRESULT SetSender(BSTR address, BSTR displayName, LONG kind) override;
    HRESULT SetRecipients(BSTR recipients, LONG kind) override;
    HRESULT PrepareRecipients() override;
    HRESULT SetSubject(BSTR subject) override;

    // Both accessors return references into the object, so the reader must keep the message alive
    // while it uses them.
    const MailContent& Content() const { return content_; }
    const std::vector<MailAddress>& Bcc() const { return bcc_; }

private:
    MailContent content_;
    // Held apart from content_: code that is handed only Content() does not get this list.
    std::vector<MailAddress> bcc_;
};

class SmtpMailConnection final : public PluginObject<MailConnection, IMailConnectionAbort> {
public:
    SmtpMailConnection() : PluginObject(L"MailPlugin.MailConnection") {}

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Connect(BSTR connectText) override;
    HRESULT Send(MailMessage* message) override;
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT GetLastError(BSTR* text) override;
    // Any thread: ends the session's exchange under way and refuses every later one.
    HRESULT Abort() override;

private:
    HRESULT Refuse(HRESULT hr, std::wstring text);
    HRESULT ConnectWith(const std::wstring& text);
    HRESULT SendMessage(const SmtpMailMessage& message);

    // Owned by value: when the last reference to the connection goes, the session's destructor
    // closes the SMTP connection.
    SmtpSession session_;
    SmtpSettings settings_;  // of the open session
    // Separate from session_.LastError(), which speaks only of Open and Send.
    std::wstring lastError_;
};

}  // namespace mailplugin
