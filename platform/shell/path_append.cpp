/*
 * Joins both parts in a separate string and copies it back only after the length check, so a
 * refused append leaves the caller's buffer untouched.
 */
#include <cwchar>
#include <string>

#include "platform/shell/shell.h"

BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (!pszPath || !pszMore) return FALSE;
    while (*pszMore == L'/') ++pszMore;
    std::wstring result(pszPath, wcsnlen(pszPath, MAX_PATH));
    if (!result.empty() && *pszMore && result.back() != L'/') result += L'/';
    result += pszMore;
    if (result.size() >= static_cast<size_t>(MAX_PATH)) return FALSE;
    result.copy(pszPath, result.size());
    pszPath[result.size()] = L'\0';
    return TRUE;
}
