/*
 * Reads 4-byte tuning values from the registry and turns them into a send-buffer size and two
 * switches. Each lookup opens and closes the key itself, and a failed lookup leaves the caller's
 * default standing. The last three functions keep their first result in a function-local static,
 * which C++ initializes once even when threads race.
 */
#include "foundation/socket/archive_server_settings.h"

#include "platform/registry/registry_api.h"

namespace {

// The value's first 4 bytes, when it can be read into 4 bytes.
bool ReadArchiveServerDword(LPCWSTR valueName, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kArchiveServerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD data = 0;
    // Passed in as the capacity: a value longer than 4 bytes fails the query, and a shorter one
    // fills only part of the zeroed `data`.
    DWORD size = sizeof(data);
    LSTATUS status = RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return false;
    *value = data;
    return true;
}

}  // namespace

void ReadArchiveServerFlag(LPCWSTR valueName, bool& flag) {
    DWORD value = 0;
    if (ReadArchiveServerDword(valueName, &value)) flag = value != 0;
}

int GetSocketBufferSize() {
    DWORD multiplier = 20;
    ReadArchiveServerDword(L"BufferSizeMultiplier", &multiplier);
    // 2^31 and above do not fit the signed size the socket option takes.
    if (multiplier > 30) multiplier = 30;
    return static_cast<int>(1u << multiplier);
}

int SocketSendBufferSize() {
    static const int size = GetSocketBufferSize();
    return size;
}

bool AdjustSendBufferSize() {
    static const bool adjust = [] {
        bool flag = true;
        ReadArchiveServerFlag(L"AdjustBufSize", flag);
        return flag;
    }();
    return adjust;
}

bool EnableSendSelect() {
    static const bool enabled = [] {
        bool flag = false;
        ReadArchiveServerFlag(L"EnableSendSelect", flag);
        return flag;
    }();
    return enabled;
}
