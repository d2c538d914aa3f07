#pragma once
// The text of one mail as SMTP carries it after DATA: headers and a quoted-printable UTF-8
// body, every line ending in CR LF and no line longer than 998 bytes. Pure functions; the
// caller supplies the time and the Message-ID so that the result is fixed by the input.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/wintypes.h"
#include "suite/mailplugin/mail_address.h"

struct MailContent {
    MailAddress from;              // an empty address gives no From header
    std::vector<MailAddress> to;   // To header
    std::vector<MailAddress> cc;   // Cc header (Bcc recipients appear in no header)
    std::wstring subject;          // must not hold CR or LF
    std::wstring body;
};

// True when the body, after blanks and line breaks, begins with "<html" in any case.
bool IsHtmlBody(std::wstring_view body);

// "<32 hex digits of kernel randomness@domain>", the domain taken from the sender's address
// when it is a plain host name, else "mailplugin.localhost".
std::string NewMessageId(std::wstring_view senderAddress);

// The whole message: Date (from `utcNow`), Message-ID, From, To, Cc, Subject, MIME-Version,
// Content-Type (text/html or text/plain, charset UTF-8), Content-Transfer-Encoding, a blank
// line and the body with its line breaks (CR LF, CR or LF) as CR LF.
std::string BuildMimeMessage(const MailContent& content, const SYSTEMTIME& utcNow, std::string_view messageId);

// A header value for free text: the text itself when it is printable ASCII and short enough,
// else RFC 2047 encoded words (UTF-8, base64) on folded lines.
std::string EncodeHeaderText(std::wstring_view text, size_t headerNameLength);

// The body's UTF-8 bytes in quoted-printable form with CR LF line breaks.
std::string EncodeQuotedPrintable(std::wstring_view body);
