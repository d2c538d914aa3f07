/*
 * Gives the Unix environment Windows-style names and buffer sizes. Reading and expanding go
 * through Lookup, which finds the stored spelling with FindName and decodes the value; setting
 * uses FindName alone, to learn which spelling to change. The environment itself is the only
 * shared state, and results are copied out of it before a call returns.
 */
#include "platform/core/environment.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"

extern char** environ;

namespace {

// The name of the variable that a lookup of `name` finds: the exact name when it is set,
// else the first name that differs only in letter case.
std::optional<std::string> FindName(std::wstring_view name) {
    std::string exact = platform::ToUtf8(name);
    if (std::getenv(exact.c_str())) return exact;
    // Reached only when the exact spelling is not set. The order of environ decides which of
    // several case variants wins.
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq) continue;
        std::string candidate(*entry, static_cast<size_t>(eq - *entry));
        if (platform::EqualsNoCase(platform::FromUtf8(candidate), name)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::wstring> Lookup(std::wstring_view name) {
    // Treating the empty name as undefined is what leaves "%%" unchanged in an expansion.
    if (name.empty()) return std::nullopt;
    auto found = FindName(name);
    if (!found) return std::nullopt;
    const char* value = std::getenv(found->c_str());
    if (!value) return std::nullopt;
    return platform::FromUtf8(value);
}

}  // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring_view src(lpSrc);
    std::wstring out;
    size_t pos = 0;
    while (pos < src.size()) {
        size_t open = src.find(L'%', pos);
        if (open == std::wstring_view::npos) {
            out.append(src.substr(pos));
            break;
        }
        out.append(src.substr(pos, open - pos));
        size_t close = src.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            out.append(src.substr(open));
            break;
        }
        std::wstring_view name = src.substr(open + 1, close - open - 1);
        if (auto value = Lookup(name))
            out.append(*value);
        else
            out.append(src.substr(open, close - open + 1));
        // Scanning resumes after the closing '%', so an inserted value is not expanded again: if A
        // holds "%B%", then "%A%" gives "%B%".
        pos = close + 1;
    }
    // At least 1 even for empty text, so a return of 0 always means failure.
    size_t needed = out.size() + 1;
    if (needed > 0xFFFFFFFFu) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (lpDst && needed <= nSize) {
        std::wmemcpy(lpDst, out.c_str(), needed);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(needed);
}

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto value = Lookup(lpName);
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    // For the value "abc", nSize 3 writes nothing and returns 4, while nSize 4 writes the text and
    // returns 3. A result below nSize therefore means the value was copied.
    if (value->size() + 1 > nSize || !lpBuffer) return static_cast<DWORD>(value->size() + 1);
    std::wmemcpy(lpBuffer, value->c_str(), value->size() + 1);
    return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    if (!lpName || !*lpName || std::wstring_view(lpName).find(L'=') != std::wstring_view::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An existing variable keeps its spelling: setting PATH when only Path exists changes Path
    // instead of adding a second variable that differs in case. Removing an undefined name
    // succeeds.
    std::string name = FindName(lpName).value_or(platform::ToUtf8(lpName));
    int rc = lpValue ? setenv(name.c_str(), platform::ToUtf8(lpValue).c_str(), 1) : unsetenv(name.c_str());
    if (rc != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
