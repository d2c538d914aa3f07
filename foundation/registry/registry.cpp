/*
 * Wraps one registry key handle, and nearly every method works on that handle and records its
 * result code in lastResult. A key must be opened before values are read or subkeys listed;
 * opening another closes the one held. Value reads query type and size first, then the data, and
 * check again because the value can change in between. Tree deletion recurses through temporary
 * objects, one for each level.
 */
#include "foundation/registry/registry.h"

#include <vector>

#include "platform/core/environment.h"

namespace {

constexpr DWORD kEnumChars = 1024;
constexpr REGSAM kTreeAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

}  // namespace

Registry::~Registry() { mvClose(); }

void Registry::mvClose() {
    if (!key) return;
    // Closing overwrites lastResult, but only when a key was held.
    lastResult = RegCloseKey(key);
    key = nullptr;
}

bool Registry::mbOpen(HKEY parent, const wchar_t* subKey, REGSAM access, DWORD create) {
    // The old key is closed first, so it is gone even when the new one fails to open.
    mvClose();
    if (create && subKey)
        lastResult = RegCreateKeyExW(parent, subKey, 0, L"", REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
    else
        lastResult = RegOpenKeyExW(parent, subKey, 0, access, &key);
    return lastResult == ERROR_SUCCESS;
}

bool Registry::mbOpenSubKey(const wchar_t* subKey, REGSAM access, DWORD create) {
    Registry child;
    if (!child.mbOpen(key, subKey, access, create)) {
        lastResult = child.lastResult;
        return false;
    }
    // mbOpen closes this object's key before opening, so the subkey has to be held by child
    // meanwhile. A null name opens the same key again as a separate handle, which stays valid when
    // child closes its own.
    return mbOpen(child.key, nullptr, access, 0);
}

bool Registry::mbReadString(const wchar_t* valueName, CString& out) {
    DWORD type = REG_NONE, size = 0;
    lastResult = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    if (lastResult != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // Room for a terminator the stored data may lack.
    std::vector<BYTE> data(static_cast<size_t>(size) + 2, 0);
    // If the value grew since the size was taken, this query fails rather than returning part of
    // it.
    lastResult = RegQueryValueExW(key, valueName, nullptr, &type, data.data(), &size);
    if (lastResult != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    std::wstring text = platform::RegStringText(data.data(), size);
    if (type == REG_SZ) {
        out = text;
        return true;
    }
    // With no buffer the call returns the size needed, terminator included.
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::vector<wchar_t> expanded(needed);
    DWORD written = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
    // A result above needed means the expansion grew between the two calls and the buffer does not
    // hold it.
    if (written == 0 || written > needed) return false;
    out = expanded.data();
    return true;
}

bool Registry::mbReadDword(const wchar_t* valueName, DWORD& out) {
    DWORD type = REG_NONE, size = 0;
    lastResult = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    // A wrong size or type returns false while lastResult is still ERROR_SUCCESS, so callers must
    // go by the return value.
    if (lastResult != ERROR_SUCCESS || size != 4) return false;
    if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN) return false;
    // The number is put together byte by byte: 60 is stored as 3C 00 00 00 under REG_DWORD and as
    // 00 00 00 3C under REG_DWORD_BIG_ENDIAN.
    BYTE b[4] = {};
    DWORD readType = REG_NONE;
    lastResult = RegQueryValueExW(key, valueName, nullptr, &readType, b, &size);
    if (lastResult != ERROR_SUCCESS || size != 4 || readType != type) return false;
    // The stored bytes are little-endian, or big-endian for the second type.
    out = type == REG_DWORD ? DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24
                            : DWORD(b[3]) | DWORD(b[2]) << 8 | DWORD(b[1]) << 16 | DWORD(b[0]) << 24;
    return true;
}

bool Registry::mbWriteString(const wchar_t* valueName, const wchar_t* text) {
    // Null text is written as an empty string, not as a missing value.
    std::string bytes = platform::RegStringBytes(text ? text : L"");
    lastResult = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                static_cast<DWORD>(bytes.size()));
    return lastResult == ERROR_SUCCESS;
}

bool Registry::mbEnumSubKey(DWORD index, CString* name, CString* className, FILETIME* lastWrite) {
    std::vector<wchar_t> nameBuf(kEnumChars), classBuf(kEnumChars);
    // Each length goes in as the buffer's size and comes back as the character count without the
    // terminator.
    DWORD nameLen = kEnumChars, classLen = kEnumChars;
    FILETIME written{};
    lastResult = RegEnumKeyExW(key, index, nameBuf.data(), &nameLen, nullptr, classBuf.data(), &classLen, &written);
    // Running past the last subkey also ends here, which is how the loop in mbDeleteTree stops.
    if (lastResult != ERROR_SUCCESS) return false;
    if (name) *name = CString(nameBuf.data(), static_cast<int>(nameLen));
    if (className) *className = CString(classBuf.data(), static_cast<int>(classLen));
    if (lastWrite) *lastWrite = written;
    return true;
}

bool Registry::mbDeleteTree(const wchar_t* subKey) {
    // Without a name the walk below would empty the held key itself (a whole hive when the
    // key is a root); a tree is only ever deleted by its name.
    if (!subKey || !*subKey) {
        lastResult = ERROR_INVALID_PARAMETER;
        return false;
    }
    {
        // The inner block closes child before its key is deleted, because Windows removes a key
        // only once its last handle is closed.
        Registry child;
        // When the subkey cannot be opened, the walk is skipped and the delete below is still
        // tried.
        if (child.mbOpen(key, subKey, kTreeAccess, 0)) {
            CString grandChild;
            DWORD index = 0;
            // A child that was deleted leaves its place to the next one; one that stays is
            // stepped over.
            while (child.mbEnumSubKey(index, &grandChild)) {
                // With children A, B and C where B cannot go: A is deleted at 0, B fails at 0 and
                // moves the index to 1, C is deleted at 1, and the next request at 1 finds
                // nothing.
                if (!child.mbDeleteTree(grandChild)) ++index;
            }
        }
    }
    // RegDeleteKeyW refuses a key that still has subkeys, so a child left behind makes this fail
    // too, up through each level.
    lastResult = RegDeleteKeyW(key, subKey);
    return lastResult == ERROR_SUCCESS;
}

int Registry::miSubKeyCount() {
    DWORD count = 0;
    lastResult = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
    // A key without subkeys gives 0, so -1 stays distinct as the failure result.
    return lastResult == ERROR_SUCCESS ? static_cast<int>(count) : -1;
}
