/*
 * Reads single text values, opening and closing the key within each call. The display name lookup
 * runs on the same reader and moves on to the next source when a name is missing or empty.
 */
#include "foundation/registry/product.h"

namespace {

constexpr DWORD kReadBytes = 1024;
// One unit of the buffer is kept for the terminator.
constexpr DWORD kMaxTextBytes = kReadBytes - 2;

}  // namespace

bool ReadRegString(HKEY root, const wchar_t* subKey, const wchar_t* valueName, CString& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    BYTE data[kReadBytes] = {};
    DWORD size = kReadBytes, type = REG_NONE;
    // A value over 1,024 bytes does not fit, so the query fails and the caller's text stays.
    LONG rc = RegQueryValueExW(key, valueName, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    out = platform::RegStringText(data, size < kMaxTextBytes ? size : kMaxTextBytes);
    return true;
}

CString GetProductDisplayName(const wchar_t* defaultText) {
    CString name;
    // A null value name selects the key's default value.
    if (ReadRegString(HKEY_LOCAL_MACHINE, kProductKeyPath, nullptr, name) && !name.IsEmpty()) return name;
    if (ReadRegString(HKEY_CURRENT_USER, kProductKeyPath, nullptr, name) && !name.IsEmpty()) return name;
    return CString(defaultText);
}
