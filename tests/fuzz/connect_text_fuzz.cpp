// Parses outside text as a mail connection text. What parses holds a server name that cannot
// change the URL it goes into, a port from 1 to 65535, a login only with its secret's name and
// no line break; it formats and parses again to the same settings. A refused text leaves the
// settings as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/utf16.h"
#include "suite/mailplugin/mail_address.h"
#include "suite/mailplugin/smtp_settings.h"

namespace {

bool Same(const SmtpSettings& a, const SmtpSettings& b) {
    return a.server == b.server && a.port == b.port && a.security == b.security && a.user == b.user &&
           a.passwordSecret == b.passwordSecret && a.senderAddress == b.senderAddress && a.senderName == b.senderName;
}

bool UrlSafeServer(std::wstring_view server) {
    if (server.empty()) return false;
    for (wchar_t c : server) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                           c == L'.' || c == L'-' || c == L'_' || c == L':';
        if (!plain) return false;
    }
    return true;
}

bool HasLineBreak(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    SmtpSettings settings;
    settings.server = L"kept.example.org";
    const SmtpSettings before = settings;
    std::wstring error;
    if (!ParseConnectText(text, settings, error)) {
        if (!Same(settings, before) || error.empty()) std::abort();
        return 0;
    }
    if (!UrlSafeServer(settings.server) || settings.port < 1 || settings.port > 65535) std::abort();
    if (!settings.user.empty() && settings.passwordSecret.empty()) std::abort();
    if (HasLineBreak(settings.user) || HasLineBreak(settings.senderAddress) || HasLineBreak(settings.senderName))
        std::abort();
    if (!settings.senderAddress.empty() && !IsSendableAddress(settings.senderAddress)) std::abort();

    SmtpSettings again;
    if (!ParseConnectText(FormatConnectText(settings), again, error) || !Same(again, settings)) std::abort();
    return 0;
}
