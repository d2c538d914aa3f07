/*
 * Moves SMTP settings between registry values, the SmtpSettings struct and one text whose fields
 * are separated by ':'. Both readers fill a local struct, pass it through CheckSmtpSettings and
 * move it to the caller only at the end, so a failed read leaves the caller's settings as they
 * were. The text carries the name of the password's secret, so whoever uses the settings has to
 * look the password up.
 */
#include "suite/mailplugin/smtp_settings.h"

#include <vector>

#include "foundation/registry/registry.h"
#include "platform/core/casefold.h"
#include "suite/mailplugin/mail_address.h"
#include "suite/mailplugin/mail_plugin.h"

namespace {

constexpr DWORD kSmtpPort = 25;
constexpr DWORD kSmtpsPort = 465;
constexpr size_t kMinFields = 5;
constexpr size_t kMaxFields = 7;

bool HasLineBreak(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

bool IsHostNameChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
           c == L'-' || c == L'_';
}

bool IsIpv6Char(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') || c == L':' ||
           c == L'.';
}

// The server name goes into a URL, so only names that cannot change what the URL means pass.
bool CheckServer(std::wstring& server) {
    // Brackets come off before the check and stay off in the stored name; SmtpSession::Open puts
    // them back when the name holds a colon. "[]" is too short to be stripped and fails the
    // character test.
    if (server.size() > 2 && server.front() == L'[' && server.back() == L']')
        server = server.substr(1, server.size() - 2);
    // 253 characters is the longest a DNS name can be in text form.
    if (server.empty() || server.size() > 253) return false;
    // One pass tests two readings, and either is enough. An IPv4 address passes as a host name,
    // since digits and dots are allowed there; the IPv6 reading needs at least one colon.
    bool hostName = true, ipv6 = server.find(L':') != std::wstring::npos;
    for (wchar_t c : server) {
        hostName = hostName && IsHostNameChar(c);
        ipv6 = ipv6 && IsIpv6Char(c);
    }
    return hostName || ipv6;
}

// '%' is escaped along with ':', or a field that really holds "%3A" would come back as a colon.
// "a:b%" becomes "a%3Ab%25".
std::wstring Escape(std::wstring_view field) {
    std::wstring out;
    for (wchar_t c : field) {
        if (c == L'%') out += L"%25";
        else if (c == L':') out += L"%3A";
        else out += c;
    }
    return out;
}

std::wstring Unescape(std::wstring_view field) {
    std::wstring out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must be left, the '%' and its two digits; the loop's own step skips the
        // third. Decoded text is not decoded again, so "%253A" gives "%3A" and not a colon. A '%'
        // before anything else stays as it is.
        if (field[i] == L'%' && field.size() - i >= 3) {
            std::wstring_view code = field.substr(i + 1, 2);
            if (code == L"25") {
                out += L'%';
                i += 2;
                continue;
            }
            if (code == L"3A" || code == L"3a") {
                out += L':';
                i += 2;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool ParsePort(std::wstring_view text, DWORD& port) {
    // An empty port is valid and means 0, which CheckSmtpSettings replaces with the default.
    if (text.empty()) {
        port = 0;
        return true;
    }
    // Five digits reach 99999 at most, so the sum cannot overflow before the range test. Leading
    // zeros count towards the five.
    if (text.size() > 5) return false;
    DWORD value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<DWORD>(c - L'0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

const wchar_t* SecurityName(SmtpSecurity security) {
    switch (security) {
        case SmtpSecurity::StartTls: return L"starttls";
        case SmtpSecurity::Tls: return L"tls";
        case SmtpSecurity::None: break;
    }
    return L"none";
}

bool ParseSecurity(std::wstring_view text, SmtpSecurity& out) {
    // Matching against SecurityName keeps reading and writing to the same words. A new enum value
    // has to be added to this list too. An unknown word leaves `out` unchanged.
    for (SmtpSecurity s : {SmtpSecurity::None, SmtpSecurity::StartTls, SmtpSecurity::Tls}) {
        if (platform::EqualsNoCase(text, SecurityName(s))) {
            out = s;
            return true;
        }
    }
    if (!text.empty()) return false;
    out = SmtpSecurity::None;
    return true;
}

// Changes the settings while it checks them: the server may lose its brackets and port 0 is
// replaced, and both changes remain when a later check fails.
bool CheckSmtpSettings(SmtpSettings& settings, std::wstring& error) {
    if (!CheckServer(settings.server)) {
        error = L"The mail server is not a host name or an IP address.";
        return false;
    }
    // Port 0 becomes 465 for Tls and 25 otherwise. StartTls shares 25 because it begins as a plain
    // connection and is upgraded there.
    if (settings.port == 0) settings.port = settings.security == SmtpSecurity::Tls ? kSmtpsPort : kSmtpPort;
    if (settings.port > 65535) {
        error = L"The SMTP port is not between 1 and 65535.";
        return false;
    }
    // A secret without a user passes, since the session logs in only when a user is set.
    if (!settings.user.empty() && settings.passwordSecret.empty()) {
        error = L"An SMTP login is set, but no secret that holds its password (PasswordSecret).";
        return false;
    }
    // A CR or LF carried into an SMTP command or a mail header would end that line early and begin
    // another.
    if (HasLineBreak(settings.user) || HasLineBreak(settings.senderAddress) || HasLineBreak(settings.senderName)) {
        error = L"The SMTP login or sender holds a line break.";
        return false;
    }
    // The address becomes the envelope sender ("MAIL FROM:<...>"), so it follows the rules of a
    // message's sender address.
    if (!settings.senderAddress.empty() && !IsSendableAddress(settings.senderAddress)) {
        error = L"The SMTP sender address (SenderAddress) holds blanks, control characters, '<', '>' or '\"'.";
        return false;
    }
    return true;
}

bool ReadSmtpSettings(SmtpSettings& out, std::wstring& error) {
    Registry key;
    CString server;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, KEY_QUERY_VALUE, 0) ||
        !key.mbReadString(L"Server", server) || server.IsEmpty()) {
        error = L"No mail server is configured (value Server of HKEY_LOCAL_MACHINE\\";
        error += kMailPluginSmtpKeyPath;
        error += L").";
        return false;
    }
    SmtpSettings settings;
    settings.server = static_cast<const wchar_t*>(server);
    DWORD port = 0;
    if (key.mbReadDword(L"Port", port)) settings.port = port;
    CString text;
    // A missing value keeps None; only a value that is present and unknown is refused.
    if (key.mbReadString(L"Security", text) && !ParseSecurity(static_cast<const wchar_t*>(text), settings.security)) {
        error = L"The value Security is not \"None\", \"STARTTLS\" or \"TLS\".";
        return false;
    }
    // A missing value leaves its field empty, so CheckSmtpSettings decides whether that is
    // acceptable.
    auto read = [&](const wchar_t* name, std::wstring& field) {
        CString value;
        if (key.mbReadString(name, value)) field = static_cast<const wchar_t*>(value);
    };
    read(L"User", settings.user);
    read(L"PasswordSecret", settings.passwordSecret);
    read(L"SenderAddress", settings.senderAddress);
    read(L"SenderName", settings.senderName);
    if (!CheckSmtpSettings(settings, error)) return false;
    out = std::move(settings);
    return true;
}

// Read apart from the settings, so the path is not part of the connection text.
std::wstring ReadSmtpCaFile() {
    Registry key;
    CString value;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, KEY_QUERY_VALUE, 0) ||
        !key.mbReadString(L"CaFile", value))
        return {};
    return static_cast<const wchar_t*>(value);
}

// Writes all seven fields, empty ones too: server "mail" on port 25 with nothing else set gives
// "mail:25:none::::".
std::wstring FormatConnectText(const SmtpSettings& s) {
    std::wstring text = Escape(s.server);
    for (const std::wstring& field : {std::to_wstring(s.port), std::wstring(SecurityName(s.security)), s.user,
                                      s.passwordSecret, s.senderAddress, s.senderName})
        text += L':' + Escape(field);
    return text;
}

bool ParseConnectText(std::wstring_view text, SmtpSettings& out, std::wstring& error) {
    // Every field is kept, the empty last one too, so "a:b:c:d:e:f:" is seven fields.
    std::vector<std::wstring_view> fields;
    // The text is split while still escaped; unescaping first would turn a colon inside a field
    // into a separator.
    size_t start = 0;
    while (true) {
        size_t colon = text.find(L':', start);
        fields.push_back(text.substr(start, colon == std::wstring_view::npos ? std::wstring_view::npos : colon - start));
        if (colon == std::wstring_view::npos) break;
        start = colon + 1;
    }
    if (fields.size() < kMinFields || fields.size() > kMaxFields) {
        error = L"The connection settings do not have five to seven fields separated by ':'.";
        return false;
    }
    // With five or six fields the sender name, or both sender fields, are absent. The views added
    // here are empty, so indexes 5 and 6 can be read below.
    fields.resize(kMaxFields);
    SmtpSettings settings;
    settings.server = Unescape(fields[0]);
    if (!ParsePort(Unescape(fields[1]), settings.port)) {
        error = L"Field 2 of the connection settings (port) is not a number from 0 to 65535.";
        return false;
    }
    if (!ParseSecurity(Unescape(fields[2]), settings.security)) {
        error = L"Field 3 of the connection settings (security) is not \"none\", \"starttls\" or \"tls\".";
        return false;
    }
    settings.user = Unescape(fields[3]);
    settings.passwordSecret = Unescape(fields[4]);
    settings.senderAddress = Unescape(fields[5]);
    settings.senderName = Unescape(fields[6]);
    if (!CheckSmtpSettings(settings, error)) return false;
    out = std::move(settings);
    return true;
}
