/*
 * Holds one mail while a caller fills it. The setters check their input and store it in content_,
 * which becomes headers and body, or in bcc_, kept apart so that those addresses reach the
 * envelope but no header. SmtpMailConnection reads both when it sends. For a batch,
 * PrepareRecipients has to run before the next mail's SetRecipients, because recipients
 * accumulate.
 */
#include "suite/mailplugin/mail_address.h"
#include "suite/mailplugin/plugin_objects.h"

namespace mailplugin {

namespace {

// Either character alone counts, as a reader of the mail may take it for the end of a header line.
bool HasLineBreak(const std::wstring& text) { return text.find_first_of(L"\r\n") != std::wstring::npos; }

}  // namespace

// For kSelfIid the result is the class pointer itself, with a reference the caller must release;
// SmtpMailConnection::Send relies on this. Everything else, a null `object` included, goes to the
// base class.
HRESULT SmtpMailMessage::QueryInterface(REFIID riid, void** object) {
    if (object && riid == kSelfIid) {
        *object = this;
        AddRef();
        return S_OK;
    }
    return PluginObject::QueryInterface(riid, object);
}

// Line breaks are welcome here, unlike in the other setters: EncodeQuotedPrintable writes them as
// CR LF.
HRESULT SmtpMailMessage::SetBody(BSTR body) {
    try {
        content_.body = BstrText(body);
        return S_OK;
    } catch (...) {
        return Fail(E_OUTOFMEMORY, L"Out of memory in MailMessage::SetBody");
    }
}

HRESULT SmtpMailMessage::SetSender(BSTR address, BSTR displayName, LONG kind) {
    try {
        if (kind != MAILPLUGIN_SENDER_FROM) return Fail(E_INVALIDARG, L"The sender kind is not 1 (From).");
        // MailAddress holds the name first, the reverse of the parameter order.
        MailAddress from{BstrText(displayName), BstrText(address)};
        if (HasLineBreak(from.address) || HasLineBreak(from.name))
            return Fail(E_INVALIDARG, L"The sender holds a line break (CR or LF); the mail is refused.");
        // An empty address is allowed and means that the connection's configured sender is used.
        if (!from.address.empty() && !IsSendableAddress(from.address))
            return Fail(E_INVALIDARG, L"The sender address holds blanks, '<', '>' or '\"'.");
        content_.from = std::move(from);
        return S_OK;
    } catch (...) {
        return Fail(E_OUTOFMEMORY, L"Out of memory in MailMessage::SetSender");
    }
}

HRESULT SmtpMailMessage::SetRecipients(BSTR recipients, LONG kind) {
    try {
        std::vector<MailAddress>* list = kind == MAILPLUGIN_RECIPIENTS_TO   ? &content_.to
                                         : kind == MAILPLUGIN_RECIPIENTS_CC ? &content_.cc
                                         : kind == MAILPLUGIN_RECIPIENTS_BCC ? &bcc_
                                                                              : nullptr;
        if (!list) return Fail(E_INVALIDARG, L"The recipient kind is not 0 (To), 1 (Cc) or 2 (Bcc).");
        std::wstring error;
        // Appends to the chosen list, so two calls with the same kind add up; a refused text
        // leaves the list as it was.
        if (!ParseRecipients(BstrText(recipients), *list, error)) return Fail(E_INVALIDARG, error);
        return S_OK;
    } catch (...) {
        return Fail(E_OUTOFMEMORY, L"Out of memory in MailMessage::SetRecipients");
    }
}

// Sender, subject and body stay, so a batch needs to set only what changes.
HRESULT SmtpMailMessage::PrepareRecipients() {
    content_.to.clear();
    content_.cc.clear();
    bcc_.clear();
    return S_OK;
}

HRESULT SmtpMailMessage::SetSubject(BSTR subject) {
    try {
        std::wstring text = BstrText(subject);
        if (HasLineBreak(text))
            return Fail(E_INVALIDARG, L"The subject holds a line break (CR or LF); the mail is refused.");
        content_.subject = std::move(text);
        return S_OK;
    } catch (...) {
        return Fail(E_OUTOFMEMORY, L"Out of memory in MailMessage::SetSubject");
    }
}

}  // namespace mailplugin
