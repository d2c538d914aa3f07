/*
 * Checks language codes by length and character, and reads the calling user's language from the
 * registry, falling back to "GB" whenever the value is missing, of another type, too long or not a
 * valid code.
 */
#include "foundation/paths/language_code.h"

#include "foundation/registry/product.h"
#include "platform/core/winerror.h"
#include "platform/registry/registry_api.h"

bool IsValidLanguageCode(std::wstring_view code) {
    if (code.empty() || code.size() > 10) return false;
    for (wchar_t c : code) {
        // Plain ranges keep the answer independent of the locale: an accented letter is refused
        // everywhere.
        bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' ||
                  c == L'-';
        if (!ok) return false;
    }
    return true;
}

std::wstring UserInterfaceLanguage() {
    // Ten characters and the terminator: a longer value does not fit and is not used.
    BYTE data[22] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    if (SHGetValueW(HKEY_CURRENT_USER, kProductKeyPath, L"Language", &type, data, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return L"GB";
    std::wstring text = platform::RegStringText(data, size);
    return IsValidLanguageCode(text) ? text : L"GB";
}
