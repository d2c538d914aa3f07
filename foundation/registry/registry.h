#pragma once
// Registry: a small wrapper of one open registry key that keeps the Win32 result code of the
// last registry call made through it. Its calls never throw: each returns false (or -1) and
// leaves the code in `lastResult`. The key is closed when the object is destroyed or opens
// another key. Callers may read and set both fields directly, for example to call
// RegSetValueExW on `key` and store its result. One thread uses an object at a time; objects
// are not copied.
#include "foundation/registry/product.h"
#include "platform/atl/cstring.h"
#include "platform/registry/registry_api.h"

class Registry {
public:
    Registry() = default;
    virtual ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Closes a held key, then opens `subKey` of `parent` with `access`; when `create` is
    // non-zero and a subkey is named, the key (and any missing key above it) is made.
    bool mbOpen(HKEY parent, const wchar_t* subKey, REGSAM access, DWORD create);
    // Opens (or makes) `subKey` below the held key and holds it in place of the parent. When
    // the subkey cannot be opened, the parent stays held.
    bool mbOpenSubKey(const wchar_t* subKey, REGSAM access, DWORD create);

    // A REG_SZ or REG_EXPAND_SZ value; REG_EXPAND_SZ has its environment references expanded.
    // The stored text need not end in a NUL. On failure `out` is unchanged.
    bool mbReadString(const wchar_t* valueName, CString& out);
    // A REG_DWORD or REG_DWORD_BIG_ENDIAN value of exactly 4 bytes, in machine order. On
    // failure `out` is unchanged.
    bool mbReadDword(const wchar_t* valueName, DWORD& out);
    // Writes REG_SZ `text` with its terminating NUL.
    bool mbWriteString(const wchar_t* valueName, const wchar_t* text);

    // Subkey number `index` (names and classes of up to 1,023 characters); outputs that are
    // null are not filled.
    bool mbEnumSubKey(DWORD index, CString* name = nullptr, CString* className = nullptr,
                      FILETIME* lastWrite = nullptr);
    // Deletes `subKey` of the held key with everything below it. A child that cannot be
    // deleted stays, its siblings go, and then the subkey itself fails to go (false). A null
    // or empty name deletes nothing (false, ERROR_INVALID_PARAMETER).
    bool mbDeleteTree(const wchar_t* subKey);
    // The number of subkeys of the held key, -1 on failure.
    int miSubKeyCount();

    HKEY key = nullptr;                // the open key; null when none is held
    LONG lastResult = ERROR_SUCCESS;   // Win32 code of the last registry call

private:
    void mvClose();
};
