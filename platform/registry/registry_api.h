#pragma once
// The Windows registry calls, kept in hive files under the machine root (folder "registry"):
// one file per hive, HKEY_LOCAL_MACHINE in "machine.db", HKEY_CURRENT_USER in
// "user-<uid>.db" of the calling Unix user, HKEY_USERS in "users.db", HKEY_CURRENT_CONFIG in
// "current-config.db". HKEY_CLASSES_ROOT is the key HKEY_LOCAL_MACHINE\Software\Classes
// (made when first used).
//
// Behaviour, as on Windows:
// - Results are Win32 codes (ERROR_SUCCESS = 0). A missing key or value is
//   ERROR_FILE_NOT_FOUND; a handle whose key was deleted (by any handle or process) gives
//   ERROR_KEY_DELETED; a handle that is not open gives ERROR_INVALID_HANDLE.
// - Key and value names are found in any letter case and keep the case they were made with.
//   A null or empty value name is the key's default value. Subkey paths use '\'; a key name
//   holds at most 255 UTF-16 units, a value name 16,383, and keys lie at most 512 levels
//   below their hive's root (ERROR_INVALID_PARAMETER beyond).
// - Values are typed bytes kept exactly as written: REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ
//   data is UTF-16LE (see RegStringBytes), and a terminator is part of the data only when the
//   writer included it in the size. Sizes are in bytes; name buffer sizes count wchar_t
//   elements, terminator included.
// - Subkeys are listed in the order of their upper-cased names, values in the order in which
//   they were first set.
// - A handle may only read values with KEY_QUERY_VALUE, list subkeys with
//   KEY_ENUMERATE_SUB_KEYS, write or delete values with KEY_SET_VALUE, and make a missing
//   subkey with KEY_CREATE_SUB_KEY; otherwise ERROR_ACCESS_DENIED. KEY_WOW64_32KEY and
//   KEY_WOW64_64KEY are accepted and change nothing: there is one view.
// - Deleting a key that has subkeys through RegDeleteKeyW is refused with ERROR_ACCESS_DENIED.
//   A null or empty subkey name never deletes a key: every delete-key call refuses it with
//   ERROR_INVALID_PARAMETER, so no call can remove a whole key or hive by omission.
//
// Every change is one transaction of its own, seen at once by other handles and processes; a
// process killed in the middle of a change leaves its hive as before or after the change.
// All calls may be made from any thread. Failures of the hive file itself come back as
// ERROR_ACCESS_DENIED (no permission), ERROR_BADDB (not a hive), ERROR_LOCK_VIOLATION (another
// writer held the hive for longer than the wait), ERROR_DISK_FULL or ERROR_REGISTRY_IO_FAILED.
// A hive file is made only where none is; one that is there and is no hive is refused and
// left as it is (see platform::RegistryHiveProblem).
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights of a key handle. GENERIC_READ, GENERIC_WRITE, GENERIC_ALL and
// MAXIMUM_ALLOWED in a request are taken as KEY_READ, KEY_WRITE and KEY_ALL_ACCESS.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyExW options and dispositions.
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;  // accepted; the key is kept like any other
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;  // links are not offered: ERROR_INVALID_PARAMETER
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegGetValueW flags.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Results of RegGetValueW's type checks.
inline constexpr DWORD ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

// Opens a subkey. A null or empty subkey opens a new handle to hKey itself (for a predefined
// key, *phkResult is hKey). On failure *phkResult is null.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

// Opens a subkey, making it and every missing key above it in one change (the last one gets
// lpClass). lpSecurityAttributes is not used (callers pass null). lpdwDisposition may be null.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPCWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult, DWORD* lpdwDisposition);

// Closes a handle. Closing a predefined key succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

// Reads a value's type and bytes. lpData null: *lpcbData receives the size. Buffer too small:
// ERROR_MORE_DATA, *lpcbData receives the size and nothing is written. The bytes come back as
// stored: a string stored without its terminator comes back without one.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);

// Writes a value (cbData bytes of lpData, kept exactly) in place of one of the same name.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes a subkey that has no subkeys (ERROR_ACCESS_DENIED when it has), with its values.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// Deletes a subkey with everything below it, in one change.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// Subkey number dwIndex: its name (*lpcchName holds the buffer's size in wchar_t, terminator
// included, and receives the name's length without it), optionally its class and last-write
// time. ERROR_MORE_DATA when a buffer is too small, ERROR_NO_MORE_ITEMS past the last.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                      DWORD* lpcchClass, FILETIME* lpftLastWriteTime);

// Value number dwIndex, with the name buffer as RegEnumKeyExW and the data as
// RegQueryValueExW.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// Counts and longest lengths of a key (name lengths in UTF-16 units without terminator, which
// is never less than the wchar_t count; the longest data in bytes). Every output may be null.
// The security descriptor size is reported as 0.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);

// Reads a value of an optional subkey, restricted to the RRF_RT_* types of dwFlags
// (ERROR_UNSUPPORTED_TYPE otherwise; RRF_RT_DWORD/RRF_RT_QWORD accept REG_BINARY of exactly 4/8
// bytes, any other size is ERROR_DATATYPE_MISMATCH). String data always comes back with its
// terminator (two for REG_MULTI_SZ). REG_EXPAND_SZ is expanded and reported as REG_SZ unless
// RRF_NOEXPAND is given; asking for RRF_RT_REG_EXPAND_SZ without RRF_NOEXPAND is
// ERROR_INVALID_PARAMETER. RRF_ZEROONFAILURE zeroes the caller's buffer on failure.
LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, DWORD* pdwType, PVOID pvData,
                     DWORD* pcbData);

// The shell's one-call helpers. SHGetValueW opens the subkey (null or empty: hkey itself) and
// reads the value as RegQueryValueExW does, without expansion. SHSetValueW makes the subkey
// when missing. SHDeleteKeyW deletes a subkey with everything below it. SHDeleteValueW
// deletes one value of a subkey.
LSTATUS SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD* pdwType, void* pvData, DWORD* pcbData);
LSTATUS SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType, LPCVOID pvData, DWORD cbData);
LSTATUS SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey);
LSTATUS SHDeleteValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue);

// Writes the key's hive to the disk: every change committed before the call survives a loss
// of power once it returns. (Without it a change survives the process being killed at once,
// and a power loss once the system has written it back, within about half a minute.)
LSTATUS RegFlushKey(HKEY hKey);

namespace platform {

// Several changes below one open key, made in one registry transaction when committed: every
// handle and process sees all of them or none, and a process killed during the commit leaves
// none. Paths are subkey paths below the base key, as in RegCreateKeyExW. The base handle
// must allow KEY_CREATE_SUB_KEY for new keys and KEY_SET_VALUE for values. Nothing happens
// before Commit; an object that is destroyed uncommitted changes nothing.
class RegistryBatch {
public:
    explicit RegistryBatch(HKEY base) : base_(base) {}

    // Makes a key that must not exist yet, with every missing key above it.
    void CreateNewKey(std::wstring_view subKey);
    // Sets a value of an existing key (or of one this batch makes before).
    void SetValue(std::wstring_view subKey, std::wstring_view name, DWORD type, std::string bytes);
    void SetString(std::wstring_view subKey, std::wstring_view name, std::wstring_view text);
    void SetDword(std::wstring_view subKey, std::wstring_view name, DWORD value);
    // Deletes an existing key with everything below it.
    void DeleteTree(std::wstring_view subKey);

    size_t size() const { return ops_.size(); }
    // Makes every change, in order, or none: ERROR_ALREADY_EXISTS when a key to be made
    // exists, ERROR_FILE_NOT_FOUND when a key to be changed or deleted is missing, or the
    // registry call's failure. The batch is empty afterwards either way.
    LSTATUS Commit();

private:
    void Add(int kind, std::wstring_view subKey, std::wstring_view name, DWORD type, std::string bytes);

    HKEY base_;
    struct Pending {
        int kind;
        std::wstring subKey, name;
        DWORD type;
        std::string bytes;
    };
    std::vector<Pending> ops_;
};

// Why this process last found a hive file that it could not read as a hive (an empty, cut or
// damaged file, or another program's, which is never replaced: its calls fail with
// ERROR_BADDB): one sentence that names the file and the fix, for a tool or service to show.
// Empty when no hive was refused, or once the refused one opened after all.
std::string RegistryHiveProblem();

// The bytes of a REG_SZ or REG_EXPAND_SZ value as Windows writes them: UTF-16LE with the
// terminator counted.
std::string RegStringBytes(std::wstring_view text);
// The text of string value data: the UTF-16LE units up to the first NUL or the end, so data
// stored without a terminator reads whole and nothing past `size` is read.
std::wstring RegStringText(const void* data, size_t size);

}  // namespace platform
