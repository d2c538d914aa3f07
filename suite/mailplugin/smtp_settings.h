#pragma once
// The SMTP settings of the plug-in: read from the machine's registry key, written as and read
// from the connection text (the forms are described in mail_plugin.h). Nothing here keeps a
// password: the settings name the secret that holds it. Any thread may call these.
#include <string>
#include <string_view>

#include "platform/core/wintypes.h"

enum class SmtpSecurity { None, StartTls, Tls };

struct SmtpSettings {
    std::wstring server;          // host name or address, without brackets
    DWORD port = 0;               // 0 until checked: then the port to use
    SmtpSecurity security = SmtpSecurity::None;
    std::wstring user;            // empty: no login
    std::wstring passwordSecret;  // name of the secret that holds the login's password
    std::wstring senderAddress;
    std::wstring senderName;
};

// Reads the settings from the registry key and checks them (CheckSmtpSettings). False with a
// description in `error` when Server is missing or a value is unusable.
bool ReadSmtpSettings(SmtpSettings& out, std::wstring& error);

// The CaFile value of the registry key ("" when missing): certificate authorities for TLS.
std::wstring ReadSmtpCaFile();

// Checks the server name (a host name of letters, digits, '.', '-' and '_', or an IPv4 or
// IPv6 address, brackets allowed around IPv6 and removed), fills in the default port, and
// checks that a login names its secret and that names and addresses hold no line break.
// False with a description that quotes no field.
bool CheckSmtpSettings(SmtpSettings& settings, std::wstring& error);

std::wstring FormatConnectText(const SmtpSettings& settings);
// Parses and checks (CheckSmtpSettings) a connection text. The description of a failure
// names the field but never quotes the text.
bool ParseConnectText(std::wstring_view text, SmtpSettings& out, std::wstring& error);

// The text of a security setting as the connection text writes it: "none", "starttls", "tls".
const wchar_t* SecurityName(SmtpSecurity security);
// Reads "none", "starttls" or "tls" in any case; "" is "none". False for anything else.
bool ParseSecurity(std::wstring_view text, SmtpSecurity& out);
