#include "platform/core/casefold.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace platform {

namespace {

// The process locale may be "C", whose tables know only ASCII; the built-in C.UTF-8 locale
// has the full Unicode mapping and does not depend on what is installed.
locale_t UnicodeLocale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

wchar_t UpperCaseOf(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    if (locale_t loc = UnicodeLocale()) return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
    return c;
}

std::wstring UpperCase(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = UpperCaseOf(c);
    return out;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && UpperCaseOf(a[i]) != UpperCaseOf(b[i])) return false;
    return true;
}

}  // namespace platform
