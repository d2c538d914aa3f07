/*
 * Opens an SMTP session from a connection text and sends messages over it, turning each failure
 * into a code plus a stored text. Connect parses the text, compares any login with the machine's
 * settings, fetches the password and opens the session; the settings are kept only once that
 * succeeded. Send relies on both that open session and those settings, for the default sender and
 * the envelope. Each public call that can fail in the exchange clears the stored text first, so
 * GetLastError describes the latest one.
 */
#include <algorithm>
#include <set>

#include "foundation/privatedata/private_data.h"
#include "platform/atl/wiping_cstring.h"
#include "platform/com/com_error.h"
#include "platform/core/casefold.h"
#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "platform/sync/system_time.h"
#include "suite/mailplugin/plugin_objects.h"

namespace mailplugin {

namespace {

// The login's password may only go to the server and login that this machine configured: a
// connection text can come from elsewhere (an archive server's test mail) and must not be
// able to send the password, or any other secret, to a server of its choosing, nor let the
// configured login vouch for mail from a sender that this machine did not configure.
bool SameLogin(const SmtpSettings& a, const SmtpSettings& b) {
    // Server, secret name and sender address match in any case, the user and sender name only
    // exactly: "Mail.example.org" equals "mail.example.org", but user "Bob" is not "bob".
    return platform::EqualsNoCase(a.server, b.server) && a.port == b.port && a.security == b.security &&
           a.user == b.user && platform::EqualsNoCase(a.passwordSecret, b.passwordSecret) &&
           platform::EqualsNoCase(a.senderAddress, b.senderAddress) && a.senderName == b.senderName;
}

}  // namespace

// Keeps the text for GetLastError and, unlike Fail, leaves the thread's error info alone.
HRESULT SmtpMailConnection::Refuse(HRESULT hr, std::wstring text) {
    lastError_ = std::move(text);
    return hr;
}

HRESULT SmtpMailConnection::Connect(BSTR connectText) {
    try {
        lastError_.clear();
        return ConnectWith(BstrText(connectText));
    } catch (...) {
        // Exceptions must not cross the COM boundary; whatever was not handled further in is
        // reported as out of memory.
        return Refuse(E_OUTOFMEMORY, L"Out of memory in MailConnection::Connect");
    }
}

HRESULT SmtpMailConnection::ConnectWith(const std::wstring& text) {
    if (session_.Aborted()) return Refuse(E_ABORT, L"The connection was aborted: the caller is stopping.");
    SmtpSettings settings;
    std::wstring error;
    if (!ParseConnectText(text, settings, error)) return Refuse(E_INVALIDARG, error);

    WipingCString password;
    // A text without a user needs no password, so neither the registry settings nor the
    // private-data store is read.
    if (!settings.user.empty()) {
        SmtpSettings configured;
        if (!ReadSmtpSettings(configured, error) || !SameLogin(settings, configured))
            return Refuse(E_ACCESSDENIED,
                          L"The connection settings name an SMTP login other than the one configured on this "
                          L"machine for its mail server; the login's password is sent only there.");
        try {
            // Reached only after the comparison succeeded; the secret is looked up by the
            // machine's own spelling of its name.
            password = RetrievePrivateData(CString(configured.passwordSecret));
        } catch (const _com_error& e) {
            return Refuse(e.Error(),
                          platform::WFormat(L"The password of the SMTP login could not be read from the "
                                            L"private-data store (error 0x%08X).",
                                            static_cast<unsigned>(e.Error())));
        }
    }
    HRESULT hr = session_.Open(settings, std::wstring_view(password.GetString(), password.GetLength()), ReadSmtpCaFile());
    if (FAILED(hr)) return Refuse(hr, session_.LastError());
    // Moved only after Open has used them and succeeded, since SendMessage takes the sender from
    // here.
    settings_ = std::move(settings);
    return S_OK;
}

HRESULT SmtpMailConnection::Send(MailMessage* message) {
    try {
        lastError_.clear();
        if (!message) return Refuse(E_POINTER, L"No message was given to send.");
        SmtpMailMessage* own = nullptr;
        // Success proves the object is an SmtpMailMessage, whose contents can be read directly; it
        // also adds a reference, released after sending.
        if (FAILED(message->QueryInterface(SmtpMailMessage::kSelfIid, reinterpret_cast<void**>(&own))) || !own)
            return Refuse(E_INVALIDARG, L"The message was not made by this mail plug-in.");
        HRESULT hr = SendMessage(*own);
        own->Release();
        return hr;
    } catch (...) {
        return Refuse(E_OUTOFMEMORY, L"Out of memory in MailConnection::Send");
    }
}

HRESULT SmtpMailConnection::SendMessage(const SmtpMailMessage& message) {
    if (session_.Aborted()) return Refuse(E_ABORT, L"The connection was aborted: the caller is stopping.");
    if (!session_.IsOpen()) return Refuse(E_UNEXPECTED, L"The connection is not open: Connect has not succeeded.");

    MailContent content = message.Content();
    // Changes the local copy only, so the message can still take another connection's sender. It
    // must precede NewMessageId, which uses this address.
    if (content.from.address.empty()) content.from = {settings_.senderName, settings_.senderAddress};
    // The configured sender is the mailbox the server accepts mail from; the From header
    // may name another author.
    const std::wstring& envelopeFrom =
        settings_.senderAddress.empty() ? content.from.address : settings_.senderAddress;

    std::vector<std::string> recipients;
    std::set<std::wstring> seen;
    const std::vector<MailAddress>* lists[] = {&content.to, &content.cc, &message.Bcc()};
    for (const std::vector<MailAddress>* list : lists)
        for (const MailAddress& a : *list)
            if (seen.insert(platform::UpperCase(a.address)).second) recipients.push_back(platform::ToUtf8(a.address));
    if (recipients.empty()) return Refuse(E_INVALIDARG, L"The mail has no recipients.");

    SYSTEMTIME now{};
    GetSystemTime(&now);
    const std::string text = BuildMimeMessage(content, now, NewMessageId(content.from.address));
    HRESULT hr = session_.Send(platform::ToUtf8(envelopeFrom), recipients, text);
    if (FAILED(hr)) return Refuse(hr, session_.LastError());
    return S_OK;
}

// May run while another thread is inside Connect or Send, so it touches the session alone and
// never lastError_.
HRESULT SmtpMailConnection::Abort() {
    session_.Abort();
    return S_OK;
}

HRESULT SmtpMailConnection::GetLastError(BSTR* text) {
    // Uses Fail, so the stored text of the last Connect or Send survives a bad call here.
    if (!text) return Fail(E_POINTER, L"No place for the error text was given.");
    *text = nullptr;
    if (lastError_.empty()) return S_FALSE;
    *text = SysAllocStringLen(lastError_.data(), static_cast<UINT>(lastError_.size()));
    return *text ? S_OK : Fail(E_OUTOFMEMORY, L"Out of memory in MailConnection::GetLastError");
}

}  // namespace mailplugin
