/*
 * Builds the text of a mail from its parts. BuildMimeMessage writes the headers, with names and
 * subject left as ASCII where possible and turned into folded encoded words otherwise, then a
 * blank line and the quoted-printable body. NewMessageId supplies the ID beforehand; its fallback
 * counter is the only state kept between calls.
 */
#include "suite/mailplugin/mime_message.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/core/kernel_random.h"
#include "platform/core/utf16.h"
#include "platform/sync/system_time.h"

namespace {

// Counted without the CR LF. EncodeHeaderText leaves a header unfolded only up to this length.
constexpr size_t kMaxLine = 998;
// Encoded words may be 75 characters long: "=?UTF-8?B?" and "?=" leave 63 for base64,
// which holds 45 bytes (60 characters) of whole UTF-8 characters.
constexpr size_t kWordBytes = 45;
// Longer display names are encoded (and so folded) rather than quoted on one line.
constexpr size_t kMaxQuotedName = 70;
// Quoted-printable lines hold at most 76 characters, the soft break's '=' included.
constexpr size_t kMaxQpLine = 76;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns three bytes into four characters and pads a short last group with '=': "Ma" gives "TWE=".
std::string Base64(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t matters: a negative char would be sign-extended and set bits above
        // its own byte.
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
    }
    return out;
}

// Tab passes; other control characters, CR and LF among them, do not.
bool IsPlainAscii(std::wstring_view text) {
    for (wchar_t c : text)
        if ((c < 0x20 && c != L'\t') || c > 0x7E) return false;
    // "=?" would be read as the start of an encoded word.
    return text.find(L"=?") == std::wstring_view::npos;
}

std::string EncodedWords(std::wstring_view text) {
    std::string out, chunk;
    auto flush = [&] {
        // Words are joined by a fold. Readers drop the blank between adjacent encoded words, so it
        // does not show up in the text.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + Base64(chunk) + "?=";
        chunk.clear();
    };
    for (wchar_t c : text) {
        std::string bytes = platform::ToUtf8(std::wstring_view(&c, 1));
        // Flushes before a character that no longer fits, so none is split between words: after 44
        // bytes, a two-byte character opens the next word.
        if (chunk.size() + bytes.size() > kWordBytes) flush();
        chunk += bytes;
    }
    // Empty text still yields one, empty, encoded word.
    if (!chunk.empty() || out.empty()) flush();
    return out;
}

std::string Phrase(std::wstring_view name) {
    if (!IsPlainAscii(name) || name.size() > kMaxQuotedName) return EncodedWords(name);
    std::string out = "\"";
    for (wchar_t c : name) {
        // Inside the quotes a comma is harmless, but '"' and '\' need a backslash: Smith "JS",
        // John becomes "Smith \"JS\", John".
        if (c == L'"' || c == L'\\') out += '\\';
        out += static_cast<char>(c);
    }
    return out + "\"";
}

// The address is written without quoting or encoding, so line breaks and '>' must have been
// refused earlier, as SmtpMailMessage::SetSender does.
std::string Mailbox(const MailAddress& a) {
    std::string address = platform::ToUtf8(a.address);
    if (a.name.empty()) return address;
    return Phrase(a.name) + " <" + address + ">";
}

std::string AddressList(const std::vector<MailAddress>& list) {
    std::string out;
    for (const MailAddress& a : list) {
        // One mailbox per line keeps a long list from growing into a single overlong line.
        if (!out.empty()) out += ",\r\n ";
        out += Mailbox(a);
    }
    return out;
}

std::string DateText(const SYSTEMTIME& t) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The remainders keep both indexes inside their tables: month 1 gives (1 + 11) % 12 = 0,
    // "Jan", and month 12 gives 11, "Dec".
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u +0000", kDays[t.wDayOfWeek % 7], t.wDay,
                  kMonths[(t.wMonth + 11) % 12], t.wYear, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// Refuses non-ASCII names and bracketed IP literals too; NewMessageId then uses its fixed domain.
bool IsPlainDomain(std::wstring_view domain) {
    if (domain.empty() || domain.size() > 253) return false;
    for (wchar_t c : domain)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
              c == L'-'))
            return false;
    return true;
}

}  // namespace

bool IsHtmlBody(std::wstring_view body) {
    size_t start = body.find_first_not_of(L" \t\r\n");
    // Five characters must remain, or the loop below would read past `head`.
    if (start == std::wstring_view::npos || body.size() - start < 5) return false;
    std::wstring_view head = body.substr(start, 5);
    const wchar_t* word = L"<html";
    for (size_t i = 0; i < 5; ++i) {
        wchar_t c = head[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != word[i]) return false;
    }
    return true;
}

std::string NewMessageId(std::wstring_view senderAddress) {
    unsigned char random[16];
    if (!platform::KernelRandom(random, sizeof random)) {
        // Uniqueness is all a Message-ID needs; without the kernel's bytes, time and a
        // process-wide count still give it.
        static std::atomic<uint64_t> counter{0};
        // Two 8-byte values fill the 16 bytes exactly; the counter separates IDs made within the
        // same tick.
        uint64_t parts[2] = {GetTickCount64(), counter.fetch_add(1)};
        std::memcpy(random, parts, sizeof random);
    }
    std::string id = "<";
    char hex[3];
    for (unsigned char b : random) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    // The last '@' counts, as a quoted local part may contain one. Without any, the domain is
    // empty and the fixed one is used.
    size_t at = senderAddress.rfind(L'@');
    std::wstring_view domain = at == std::wstring_view::npos ? std::wstring_view() : senderAddress.substr(at + 1);
    id += "@" + (IsPlainDomain(domain) ? platform::ToUtf8(domain) : std::string("mailplugin.localhost")) + ">";
    return id;
}

std::string EncodeHeaderText(std::wstring_view text, size_t headerNameLength) {
    // The 2 stands for ": " after the name. With "Subject" (7), 989 characters still fit, as 7 + 2
    // + 989 = 998; 990 are encoded.
    if (IsPlainAscii(text) && headerNameLength + 2 + text.size() <= kMaxLine) return platform::ToUtf8(text);
    return EncodedWords(text);
}

std::string EncodeQuotedPrintable(std::wstring_view body) {
    const std::string bytes = platform::ToUtf8(body);
    std::string out, line;
    // Adds a piece whole, so an escape such as "=C3" is never cut. The limit of 75 leaves room for
    // the soft break's '=': at 73 characters a three-character escape would make 76, so the line
    // is broken first.
    auto put = [&](std::string_view piece) {
        if (line.size() + piece.size() > kMaxQpLine - 1) {
            out += line + "=\r\n";
            line.clear();
        }
        line += piece;
    };
    auto endLine = [&] {
        // Blanks at the end of a line may be dropped on the way, so they travel encoded.
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            // Only the last blank needs encoding, since the line then ends in a visible character:
            // "a" with two blanks becomes "a =20". Going through put, it may move to a new line.
            char last = line.back();
            line.pop_back();
            char code[4];
            std::snprintf(code, sizeof code, "=%02X", static_cast<unsigned char>(last));
            put(code);
        }
        out += line;
        line.clear();
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break; a lone CR or LF is a break as well.
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            endLine();
            out += "\r\n";
        } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
            put(std::string_view(reinterpret_cast<const char*>(&bytes[i]), 1));
        } else {
            // Takes '=' itself, control characters and every byte above 126: "=" becomes "=3D",
            // and "é" becomes "=C3=A9".
            char code[4];
            std::snprintf(code, sizeof code, "=%02X", c);
            put(code);
        }
    }
    // The last line may have no break after it; this writes it out and encodes its trailing blank.
    endLine();
    return out;
}

std::string BuildMimeMessage(const MailContent& content, const SYSTEMTIME& utcNow, std::string_view messageId) {
    std::string m;
    auto header = [&](const char* name, const std::string& value) { m += std::string(name) + ": " + value + "\r\n"; };
    header("Date", DateText(utcNow));
    header("Message-ID", std::string(messageId));
    if (!content.from.address.empty()) header("From", Mailbox(content.from));
    if (!content.to.empty()) header("To", AddressList(content.to));
    if (!content.cc.empty()) header("Cc", AddressList(content.cc));
    // 7 is the length of "Subject". The header is written even for an empty subject.
    header("Subject", EncodeHeaderText(content.subject, 7));
    header("MIME-Version", "1.0");
    header("Content-Type", IsHtmlBody(content.body) ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8");
    header("Content-Transfer-Encoding", "quoted-printable");
    m += "\r\n";
    m += EncodeQuotedPrintable(content.body);
    // Adds the closing line break only when the body lacks one; with an empty body the blank line
    // above already ends in CR LF.
    if (m.size() < 2 || m.compare(m.size() - 2, 2, "\r\n") != 0) m += "\r\n";
    return m;
}
