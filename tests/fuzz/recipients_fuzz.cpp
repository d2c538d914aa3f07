// Parses outside text as a recipients text. What parses is only sendable addresses and names
// without line breaks; written back as "name" <address> entries it parses to the same list; a
// refused text appends nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/utf16.h"
#include "suite/mailplugin/mail_address.h"

namespace {

bool HasLineBreak(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

// An entry in the quoted form the recipients text documents: the name in quotes with '"' and
// '\' escaped, the address in angle brackets.
std::wstring Entry(const MailAddress& a) {
    if (a.name.empty()) return L"<" + a.address + L">";
    std::wstring out = L"\"";
    for (wchar_t c : a.name) {
        if (c == L'"' || c == L'\\') out += L'\\';
        out += c;
    }
    return out + L"\" <" + a.address + L">";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const MailAddress kept{L"kept", L"kept@example.org"};
    std::vector<MailAddress> list{kept};
    std::wstring error;
    if (!ParseRecipients(text, list, error)) {
        if (list.size() != 1 || error.empty()) std::abort();
        return 0;
    }
    if (list.front().address != kept.address) std::abort();
    list.erase(list.begin());
    std::wstring again;
    for (const MailAddress& a : list) {
        if (!IsSendableAddress(a.address) || HasLineBreak(a.name)) std::abort();
        if (!again.empty()) again += L"; ";
        again += Entry(a);
    }
    std::vector<MailAddress> reparsed;
    if (!ParseRecipients(again, reparsed, error) || reparsed.size() != list.size()) std::abort();
    for (size_t i = 0; i < list.size(); ++i)
        if (reparsed[i].name != list[i].name || reparsed[i].address != list[i].address) std::abort();
    return 0;
}
