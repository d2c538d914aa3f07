/*
 * Converts mail text between its form in memory and the bytes of its file; the two functions
 * mirror each other except that decoding also accepts bytes without a mark.
 */
#include "dbserver/mailcache/mail_body_file.h"

#include "platform/core/utf16.h"

namespace dbserver {

namespace {

constexpr char kByteOrderMark[] = "\xFF\xFE";

}  // namespace

std::string EncodeMailBody(std::wstring_view body) {
    std::wstring text;
    text.reserve(body.size() + body.size() / 16);
    for (wchar_t ch : body) {
        if (ch == L'\n') text += L'\r';
        text += ch;
    }
    // The length 2 keeps the literal's closing NUL out of the file.
    return std::string(kByteOrderMark, 2) + platform::ToUtf16LE(text);
}

std::wstring DecodeMailBody(std::string_view bytes) {
    if (bytes.substr(0, 2) == std::string_view(kByteOrderMark, 2)) bytes.remove_prefix(2);
    std::wstring text = platform::FromUtf16LE(bytes);
    if (size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    std::wstring body;
    body.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops only the carriage return directly before a line feed: a body CR LF is stored as CR
        // CR LF, where the first CR is followed by CR and stays, and the second goes.
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
        body += text[i];
    }
    return body;
}

}  // namespace dbserver
