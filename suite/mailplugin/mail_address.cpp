/*
 * Turns a recipients text into names and addresses. ParseRecipients cuts the text at semicolons
 * and commas outside quotes and angle brackets, then ParseEntry splits each piece into display
 * name and address, and IsSendableAddress has the last word. Both scanners treat quotes and
 * backslashes alike, so they agree on where a quoted name ends.
 */
#include "suite/mailplugin/mail_address.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring_view Trim(std::wstring_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A display name without its quotes and with \" and \\ read as the characters they stand for.
std::wstring Unquote(std::wstring_view name) {
    name = Trim(name);
    if (name.size() < 2 || name.front() != L'"' || name.back() != L'"') return std::wstring(name);
    std::wstring out;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        // The bound keeps the closing quote from being taken as an escaped character; a backslash
        // right before it is copied as it is.
        if (name[i] == L'\\' && i + 2 < name.size()) ++i;
        out += name[i];
    }
    return out;
}

bool ParseEntry(std::wstring_view entry, MailAddress& out) {
    size_t open = std::wstring_view::npos;
    bool quoted = false;
    for (size_t i = 0; i < entry.size(); ++i) {
        // Skipping the escaped character keeps \" from ending the quoted part, and a '<' inside
        // quotes does not open the address.
        if (entry[i] == L'\\' && quoted) ++i;
        else if (entry[i] == L'"') quoted = !quoted;
        else if (entry[i] == L'<' && !quoted) {
            open = i;
            break;
        }
    }
    if (quoted) return false;
    if (open == std::wstring_view::npos) {
        out = {L"", std::wstring(entry)};
        return IsSendableAddress(entry);
    }
    size_t close = entry.find(L'>', open);
    // Only blanks may follow the closing bracket.
    if (close == std::wstring_view::npos || !Trim(entry.substr(close + 1)).empty()) return false;
    out.name = Unquote(entry.substr(0, open));
    out.address = std::wstring(Trim(entry.substr(open + 1, close - open - 1)));
    return IsSendableAddress(out.address);
}

}  // namespace

// Refuses blanks, control characters, brackets and quotes; the form of the address, such as an @,
// is not looked at.
bool IsSendableAddress(std::wstring_view address) {
    if (address.empty()) return false;
    for (wchar_t c : address)
        if (c <= L' ' || c == 0x7F || c == L'<' || c == L'>' || c == L'"') return false;
    return true;
}

bool ParseRecipients(std::wstring_view text, std::vector<MailAddress>& out, std::wstring& error) {
    // A line break could start a new header line in the mail, so the whole text is refused before
    // any splitting.
    if (text.find_first_of(L"\r\n") != std::wstring_view::npos) {
        error = L"The recipients hold a line break (CR or LF); the mail is refused.";
        return false;
    }
    std::vector<std::wstring_view> entries;
    size_t start = 0;
    bool quoted = false, bracket = false;
    for (size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (quoted) {
            if (c == L'\\') ++i;
            else if (c == L'"') quoted = false;
        } else if (c == L'"') {
            quoted = true;
        } else if (c == L'<') {
            bracket = true;
        } else if (c == L'>') {
            bracket = false;
        } else if ((c == L';' || c == L',') && !bracket) {
            // With "Lee, A" in quotes followed by <a>; b, the comma is skipped and the semicolon
            // cuts, giving two entries.
            entries.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // An open quote or bracket stays in the last entry, which ParseEntry then refuses.
    entries.push_back(text.substr(start));

    std::vector<MailAddress> found;
    size_t number = 0;
    for (std::wstring_view entry : entries) {
        entry = Trim(entry);
        if (entry.empty()) continue;
        // Empty entries are not counted: in "a;;b" the error text would call b recipient 2.
        ++number;
        MailAddress address;
        if (!ParseEntry(entry, address)) {
            error = L"Recipient " + std::to_wstring(number) + L" of the recipients text is not a mail address.";
            return false;
        }
        found.push_back(std::move(address));
    }
    // Results are appended only once every entry has parsed, so a failure leaves `out` as it was.
    // A text without entries succeeds and adds nothing.
    out.insert(out.end(), found.begin(), found.end());
    return true;
}
