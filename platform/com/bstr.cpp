#include "platform/com/bstr.h"

#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"

namespace {

// The length lives in the four bytes before the characters, as on Windows.
struct Prefix {
    uint32_t length;
};

Prefix* PrefixOf(BSTR s) { return reinterpret_cast<Prefix*>(reinterpret_cast<char*>(s) - sizeof(Prefix)); }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    size_t bytes = sizeof(Prefix) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR);
    void* block = std::malloc(bytes);
    if (!block) return nullptr;
    auto* prefix = static_cast<Prefix*>(block);
    prefix->length = length;
    BSTR s = reinterpret_cast<BSTR>(static_cast<char*>(block) + sizeof(Prefix));
    if (text) std::wmemcpy(s, text, length);
    else std::wmemset(s, L'\0', length);
    s[length] = L'\0';
    return s;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    if (!bstr) return FALSE;
    // Copy first: `text` may lie inside the old string.
    BSTR copy = text ? SysAllocString(text) : SysAllocStringLen(nullptr, 0);
    if (!copy) return FALSE;
    SysFreeString(*bstr);
    *bstr = copy;
    return TRUE;
}

// Any string may have held a password (a login handed to a plug-in or a scope), and the caller
// cannot wipe a string it shares through _bstr_t: every string is wiped before it is freed.
void SysFreeString(BSTR bstr) {
    if (!bstr) return;
    Prefix* prefix = PrefixOf(bstr);
    platform::SecureWipe(prefix, sizeof(Prefix) + (static_cast<size_t>(prefix->length) + 1) * sizeof(OLECHAR));
    std::free(prefix);
}

UINT SysStringLen(BSTR bstr) { return bstr ? PrefixOf(bstr)->length : 0; }

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    return static_cast<UINT>(platform::Utf16Length(std::wstring_view(bstr, SysStringLen(bstr))) * 2);
}
