/*
 * Reads the machine's SMTP settings and makes the plug-in's other objects. Init stores the
 * settings in settings_ and sets initialised_, which GetConnectText requires before it formats
 * them.
 */
#include "platform/core/winerror.h"
#include "suite/mailplugin/plugin_objects.h"

namespace mailplugin {

HRESULT SmtpMailPlugin::Init(BSTR, BSTR, BSTR, BSTR) {
    try {
        std::wstring error;
        SmtpSettings settings;
        if (!ReadSmtpSettings(settings, error)) {
            // A failed repeat of Init withdraws the earlier success, so GetConnectText does not go
            // on handing out old settings.
            initialised_ = false;
            return Fail(HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION), error);
        }
        settings_ = std::move(settings);
        initialised_ = true;
        return S_OK;
    } catch (...) {
        return Fail(E_OUTOFMEMORY, L"Out of memory in MailPlugin::Init");
    }
}

// Works without Init, since a connection gets its settings from the text given to Connect.
HRESULT SmtpMailPlugin::GetConnection(MailConnection** connection) {
    HRESULT hr = platform::NewServerObject<SmtpMailConnection>(IID_MailConnection, reinterpret_cast<void**>(connection));
    return FAILED(hr) ? Fail(hr, L"No connection object could be made.") : hr;
}

HRESULT SmtpMailPlugin::CreateMessage(MailMessage** message) {
    HRESULT hr = platform::NewServerObject<SmtpMailMessage>(IID_MailMessage, reinterpret_cast<void**>(message));
    return FAILED(hr) ? Fail(hr, L"No message object could be made.") : hr;
}

HRESULT SmtpMailPlugin::GetConnectText(BSTR* text) {
    if (!text) return Fail(E_POINTER, L"No place for the connection text was given.");
    *text = nullptr;
    if (!initialised_) return Fail(E_UNEXPECTED, L"The mail plug-in has not been initialised.");
    try {
        *text = SysAllocString(FormatConnectText(settings_).c_str());
    } catch (...) {
    }
    // A throw while formatting and a failed allocation both leave `*text` null, so this one test
    // covers them.
    return *text ? S_OK : Fail(E_OUTOFMEMORY, L"Out of memory in MailPlugin::GetConnectText");
}

}  // namespace mailplugin
