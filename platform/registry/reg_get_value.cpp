/*
 * Reads a value in one call, with type filtering, expansion of environment strings and guaranteed
 * string terminators, on top of the plain registry calls. Get reads the whole value into memory,
 * expands it if asked, checks the resulting type and size against the flags, terminates strings
 * and only then copies to the caller. That order matters, because the type checked and the size
 * reported are those of the data handed out, not of the data stored.
 */
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/environment.h"
#include "platform/registry/registry_api.h"

namespace {

DWORD TypeFlag(DWORD type) {
    switch (type) {
        case REG_NONE: return RRF_RT_REG_NONE;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        default: return 0;  // only RRF_RT_ANY takes the other types
    }
}

// The whole value of an open key; the size is asked again when the value grew in between.
LONG ReadWhole(HKEY key, LPCWSTR name, DWORD* type, std::string* bytes) {
    // Size and data are fetched by separate calls, so another writer can enlarge the value between
    // them; that shows as ERROR_MORE_DATA and starts a new round. After eight rounds the caller
    // gets that code. A value that shrank is cut to its new size, and the type is the one reported
    // with the bytes.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = 0;
        if (LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size); rc != ERROR_SUCCESS) return rc;
        bytes->assign(size, '\0');
        LONG rc = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &size);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc == ERROR_SUCCESS) bytes->resize(size);
        return rc;
    }
    return ERROR_MORE_DATA;
}

// String data always leaves with its terminator: one NUL unit, two for a list.
void Terminate(DWORD type, std::string* bytes) {
    // An odd byte count is padded to a whole unit first, so the checks below look at aligned
    // units. A list stored as 41 00 00 00 ends in one NUL unit, so one more is added and it leaves
    // with 6 bytes; an empty list becomes 4 zero bytes.
    if (bytes->size() % 2) bytes->push_back('\0');
    size_t nuls = type == REG_MULTI_SZ ? 2 : 1;
    auto unitIsNul = [&](size_t fromEnd) {
        size_t at = bytes->size() - 2 * fromEnd;
        return (*bytes)[at] == '\0' && (*bytes)[at + 1] == '\0';
    };
    size_t have = 0;
    while (have < nuls && bytes->size() >= 2 * (have + 1) && unitIsNul(have + 1)) ++have;
    bytes->append(2 * (nuls - have), '\0');
}

LONG Check(DWORD flags, DWORD type, size_t size) {
    DWORD rt = flags & RRF_RT_ANY;
    if (rt == RRF_RT_ANY) return ERROR_SUCCESS;
    // A type without a flag of its own maps to 0 and so fails here.
    if (!(rt & TypeFlag(type))) return ERROR_UNSUPPORTED_TYPE;
    // The DWORD and QWORD requests take a binary value only when it has their width.
    bool wantsDword = rt & RRF_RT_REG_DWORD, wantsQword = rt & RRF_RT_REG_QWORD;
    // With both the binary and DWORD flags set, 4 bytes of binary pass and 3 are a mismatch. With
    // the binary flag alone, any size passes.
    if (type == REG_BINARY && (wantsDword || wantsQword)) {
        if ((wantsDword && size == 4) || (wantsQword && size == 8)) return ERROR_SUCCESS;
        return ERROR_DATATYPE_MISMATCH;
    }
    if ((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8)) return ERROR_DATATYPE_MISMATCH;
    return ERROR_SUCCESS;
}

LONG Get(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, DWORD* pdwType, PVOID pvData,
         DWORD* pcbData) {
    DWORD rt = dwFlags & RRF_RT_ANY;
    if (!rt || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
    // Expansion turns REG_EXPAND_SZ into REG_SZ, so asking for the unexpanded type by name makes
    // sense only together with RRF_NOEXPAND.
    if (rt != RRF_RT_ANY && (rt & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND)) return ERROR_INVALID_PARAMETER;

    HKEY key = hkey;
    if (lpSubKey && *lpSubKey) {
        if (LONG rc = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &key); rc != ERROR_SUCCESS) return rc;
    }
    DWORD type = REG_NONE;
    std::string bytes;
    LONG rc = ReadWhole(key, lpValue, &type, &bytes);
    // Only a handle opened here is closed; the caller's own stays open.
    if (key != hkey) RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return rc;

    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
        std::wstring text = platform::RegStringText(bytes.data(), bytes.size());
        DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        std::vector<wchar_t> expanded(needed ? needed : 1);
        // The first call gave the size with its terminator. A different result now means the text
        // changed in between or the call failed, so the buffer is not used.
        if (!needed || ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed) != needed)
            return ERROR_NOT_ENOUGH_MEMORY;
        bytes = platform::RegStringBytes(expanded.data());
        type = REG_SZ;
    }
    if (LONG checked = Check(dwFlags, type, bytes.size()); checked != ERROR_SUCCESS) return checked;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) Terminate(type, &bytes);

    // Set before the size check, so the type is known even when the buffer turns out too small.
    if (pdwType) *pdwType = type;
    DWORD needed = static_cast<DWORD>(bytes.size());
    if (pvData) {
        if (*pcbData < needed) {
            *pcbData = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(pvData, bytes.data(), needed);
    }
    if (pcbData) *pcbData = needed;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, DWORD* pdwType, PVOID pvData,
                     DWORD* pcbData) {
    // Saved beforehand because Get overwrites *pcbData with the size needed. For a 4-byte buffer
    // and a 10-byte value, zeroing by the updated count would write 6 bytes past the end.
    DWORD capacity = pcbData ? *pcbData : 0;
    LONG rc = Get(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData);
    if (rc != ERROR_SUCCESS && pvData && (dwFlags & RRF_ZEROONFAILURE)) std::memset(pvData, 0, capacity);
    return rc;
}
