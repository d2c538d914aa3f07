/*
 * Implements the registry calls over hives, and a batch that makes several changes at once. A
 * typical call checks its arguments, resolves the handle to a hive, key number and rights, lets
 * the hive do the work in its own transaction, and copies the result into the caller's buffers.
 * Nothing is kept here between calls except the operations queued in a RegistryBatch, which reach
 * the hive together at Commit. The helpers converting between text and stored UTF-16LE bytes are
 * shared with other registry code.
 */
#include "platform/registry/registry_api.h"

#include <cstring>
#include <cwchar>

#include "platform/core/utf16.h"
#include "platform/registry/key_handles.h"

using namespace platform::registry;

namespace {

// A null name and an empty one both become the empty name, so they address the same value.
std::wstring_view NameOf(LPCWSTR name) { return name ? std::wstring_view(name) : std::wstring_view(); }

// Resolves a handle that must hold `rights`.
LONG Use(HKEY hKey, REGSAM rights, KeyRef* ref) {
    if (LONG rc = ResolveKey(hKey, ref); rc != ERROR_SUCCESS) return rc;
    // Every bit of `rights` must be present; holding some of them is not enough.
    return (ref->access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Copies `text` and its terminator into a caller's buffer of *capacity wchar_t elements.
LONG CopyName(const std::wstring& text, LPWSTR buffer, DWORD* capacity) {
    // The capacity counts the terminator on the way in but not on the way out: "Run" needs 4
    // elements and reports 3. On failure neither buffer nor count is changed.
    if (text.size() + 1 > *capacity) return ERROR_MORE_DATA;
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    *capacity = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

// Hands value bytes to a caller as RegQueryValueExW does.
LONG CopyData(const std::string& bytes, BYTE* data, DWORD* size) {
    DWORD needed = static_cast<DWORD>(bytes.size());
    // Without a buffer this is a size query and succeeds. With one that is too small, say 4 bytes
    // for a 10-byte value, nothing is copied, *size becomes 10 and the caller can retry. Callers
    // have already refused a buffer without a size.
    if (data) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed) std::memcpy(data, bytes.data(), needed);
    }
    if (size) *size = needed;
    return ERROR_SUCCESS;
}

void PutFileTime(int64_t ticks, FILETIME* out) {
    if (!out) return;
    // The tick count is split into 32-bit halves: 0x100000002 gives low 2 and high 1.
    out->dwLowDateTime = static_cast<DWORD>(ticks);
    out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

LONG DeleteSubKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
    KeyRef ref;
    // ResolveKey is used instead of Use, so the rights the handle was opened with play no part in
    // a deletion.
    if (LONG rc = ResolveKey(hKey, &ref); rc != ERROR_SUCCESS) return rc;
    std::vector<std::wstring> parts;
    if (LONG rc = SplitKeyPath(lpSubKey, &parts); rc != ERROR_SUCCESS) return rc;
    // No path means the key itself; deleting by omission is never done.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    return ref.hive->DeleteKey(ref.id, parts, tree);
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef ref;
    if (LONG rc = ResolveKey(hKey, &ref); rc != ERROR_SUCCESS) return rc;
    std::vector<std::wstring> parts;
    if (LONG rc = SplitKeyPath(lpSubKey, &parts); rc != ERROR_SUCCESS) return rc;
    // A predefined key opened without a path is its own handle. No table entry is made, which
    // matches RegCloseKey doing nothing for such handles.
    if (parts.empty() && ref.predefined) {
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    KeyId id = 0;
    // With an empty path on an ordinary handle this yields a second, independent handle to the
    // same key. The new handle carries the rights requested in samDesired, whatever those of hKey
    // are.
    if (LONG rc = ref.hive->OpenPath(ref.id, parts, &id); rc != ERROR_SUCCESS) return rc;
    *phkResult = AddHandle({ref.hive, id, NormaliseAccess(samDesired), false});
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPCWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const void* /*lpSecurityAttributes*/, PHKEY phkResult,
                        DWORD* lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (dwOptions & REG_OPTION_CREATE_LINK) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG rc = ResolveKey(hKey, &ref); rc != ERROR_SUCCESS) return rc;
    std::vector<std::wstring> parts;
    if (LONG rc = SplitKeyPath(lpSubKey, &parts); rc != ERROR_SUCCESS) return rc;
    KeyId id = 0;
    bool created = false;
    // The create right is passed down instead of being demanded up front, so a handle without it
    // can still open a path that exists and is refused only when a key would have to be made.
    LONG rc = ref.hive->CreatePath(ref.id, parts, NameOf(lpClass), (ref.access & KEY_CREATE_SUB_KEY) != 0, &id,
                                   &created);
    if (rc != ERROR_SUCCESS) return rc;
    *phkResult = AddHandle({ref.hive, id, NormaliseAccess(samDesired), false});
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Predefined keys have no entry in the handle table, so RemoveHandle would call them invalid.
    if (IsPredefinedKey(hKey)) return ERROR_SUCCESS;
    return RemoveHandle(hKey);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG rc = Use(hKey, KEY_QUERY_VALUE, &ref); rc != ERROR_SUCCESS) return rc;
    ValueData value;
    if (LONG rc = ref.hive->QueryValue(ref.id, NameOf(lpValueName), &value); rc != ERROR_SUCCESS) return rc;
    // Written before the data is copied, so a size query or a too small buffer still reports the
    // type.
    if (lpType) *lpType = value.type;
    return CopyData(value.bytes, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    // A null pointer with a zero size is allowed and stores an empty value.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    // Measured in UTF-16 units, not wchar_t elements, because the limit is defined in those units.
    if (platform::Utf16Length(NameOf(lpValueName)) > kMaxValueNameUnits) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG rc = Use(hKey, KEY_SET_VALUE, &ref); rc != ERROR_SUCCESS) return rc;
    std::string_view bytes(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
    return ref.hive->SetValue(ref.id, NameOf(lpValueName), dwType, bytes);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    KeyRef ref;
    if (LONG rc = Use(hKey, KEY_SET_VALUE, &ref); rc != ERROR_SUCCESS) return rc;
    return ref.hive->DeleteValue(ref.id, NameOf(lpValueName));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteSubKey(hKey, lpSubKey, false); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteSubKey(hKey, lpSubKey, true); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                      DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    if (lpReserved || !lpName || !lpcchName || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG rc = Use(hKey, KEY_ENUMERATE_SUB_KEYS, &ref); rc != ERROR_SUCCESS) return rc;
    std::wstring name, className;
    int64_t written = 0;
    if (LONG rc = ref.hive->EnumKey(ref.id, dwIndex, &name, &className, &written); rc != ERROR_SUCCESS) return rc;
    // Both buffers are checked before either is written, so ERROR_MORE_DATA leaves the caller's
    // buffers and counts as they were, and the copies below cannot fail. On success *lpcchName
    // becomes the name's length, so a listing loop must set it back to the buffer's capacity
    // before each call.
    if (name.size() + 1 > *lpcchName || (lpClass && className.size() + 1 > *lpcchClass)) return ERROR_MORE_DATA;
    CopyName(name, lpName, lpcchName);
    if (lpClass) CopyName(className, lpClass, lpcchClass);
    PutFileTime(written, lpftLastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG rc = Use(hKey, KEY_QUERY_VALUE, &ref); rc != ERROR_SUCCESS) return rc;
    ValueData value;
    if (LONG rc = ref.hive->EnumValue(ref.id, dwIndex, &value); rc != ERROR_SUCCESS) return rc;
    // Unlike the data size, the name's count is not raised when its buffer is too small. When the
    // name fits but the data does not, the name and its length have already been written, so a
    // retry must set the name capacity again.
    if (LONG rc = CopyName(value.name, lpValueName, lpcchValueName); rc != ERROR_SUCCESS) return rc;
    if (lpType) *lpType = value.type;
    return CopyData(value.bytes, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG rc = Use(hKey, KEY_QUERY_VALUE, &ref); rc != ERROR_SUCCESS) return rc;
    KeyInfo info;
    if (LONG rc = ref.hive->QueryInfo(ref.id, &info); rc != ERROR_SUCCESS) return rc;
    // A class buffer that is too small ends the call before any other result is written. A count
    // without a buffer just receives the length, without the terminator.
    if (lpClass) {
        if (LONG rc = CopyName(info.className, lpClass, lpcchClass); rc != ERROR_SUCCESS) return rc;
    } else if (lpcchClass) {
        *lpcchClass = static_cast<DWORD>(info.className.size());
    }
    if (lpcSubKeys) *lpcSubKeys = info.subKeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubKeyLen;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = info.maxClassLen;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameLen;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueLen;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    PutFileTime(info.written, lpftLastWriteTime);
    return ERROR_SUCCESS;
}

namespace platform {

std::string RegStringBytes(std::wstring_view text) {
    // "Hi" becomes 48 00 69 00 00 00: the terminator is part of the stored bytes and counts in the
    // value's size.
    std::string bytes = ToUtf16LE(text);
    bytes.append(2, '\0');
    return bytes;
}

std::wstring RegStringText(const void* data, size_t size) {
    const auto* b = static_cast<const unsigned char*>(data);
    // Stored data need not be terminated or even of whole units: reading stops at the first NUL
    // unit or the end, and an odd last byte is ignored.
    size_t units = size / 2;
    size_t end = 0;
    while (end < units && (b[2 * end] | b[2 * end + 1]) != 0) ++end;
    return FromUtf16LE(data, end * 2);
}

}  // namespace platform

LSTATUS RegFlushKey(HKEY hKey) {
    KeyRef ref;
    if (LONG rc = ResolveKey(hKey, &ref); rc != ERROR_SUCCESS) return rc;
    // This syncs the whole hive the key lives in, not the key alone, and asks for no particular
    // right.
    return ref.hive->Flush();
}

namespace platform {

void RegistryBatch::Add(int kind, std::wstring_view subKey, std::wstring_view name, DWORD type, std::string bytes) {
    // Operations are only queued here; paths and rights are not looked at until Commit, so
    // mistakes surface there. The kind is held as an int and cast back to BatchOp::Kind.
    ops_.push_back({kind, std::wstring(subKey), std::wstring(name), type, std::move(bytes)});
}

void RegistryBatch::CreateNewKey(std::wstring_view subKey) {
    Add(static_cast<int>(BatchOp::Kind::kCreateNewKey), subKey, {}, 0, {});
}

void RegistryBatch::SetValue(std::wstring_view subKey, std::wstring_view name, DWORD type, std::string bytes) {
    Add(static_cast<int>(BatchOp::Kind::kSetValue), subKey, name, type, std::move(bytes));
}

void RegistryBatch::SetString(std::wstring_view subKey, std::wstring_view name, std::wstring_view text) {
    SetValue(subKey, name, REG_SZ, RegStringBytes(text));
}

void RegistryBatch::SetDword(std::wstring_view subKey, std::wstring_view name, DWORD value) {
    // Least significant byte first, whatever the machine's order: 0x12345678 is stored as 78 56 34
    // 12.
    SetValue(subKey, name, REG_DWORD,
             std::string{char(value), char(value >> 8), char(value >> 16), char(value >> 24)});
}

void RegistryBatch::DeleteTree(std::wstring_view subKey) {
    Add(static_cast<int>(BatchOp::Kind::kDeleteTree), subKey, {}, 0, {});
}

LSTATUS RegistryBatch::Commit() {
    std::vector<Pending> pending;
    // The queue is emptied before anything can fail, so after Commit the batch is empty whatever
    // the result; a caller that wants to retry must add its operations again.
    pending.swap(ops_);
    KeyRef ref;
    if (LONG rc = ResolveKey(base_, &ref); rc != ERROR_SUCCESS) return rc;
    std::vector<BatchOp> ops;
    ops.reserve(pending.size());
    REGSAM needed = 0;
    for (Pending& p : pending) {
        BatchOp op;
        op.kind = static_cast<BatchOp::Kind>(p.kind);
        const std::wstring subKey = p.subKey;
        if (LONG rc = SplitKeyPath(subKey.c_str(), &op.path); rc != ERROR_SUCCESS) return rc;
        // An empty path means the base key itself. Values may be set there, but it can be neither
        // created nor deleted through a batch.
        if (op.path.empty() && op.kind != BatchOp::Kind::kSetValue) return ERROR_INVALID_PARAMETER;
        // Rights are collected over the whole batch: one new key and one value need both
        // KEY_CREATE_SUB_KEY and KEY_SET_VALUE. Deletions add none, as with the single delete
        // calls.
        needed |= op.kind == BatchOp::Kind::kCreateNewKey ? KEY_CREATE_SUB_KEY
                  : op.kind == BatchOp::Kind::kSetValue   ? KEY_SET_VALUE
                                                          : 0;
        op.name = std::move(p.name);
        op.type = p.type;
        op.bytes = std::move(p.bytes);
        ops.push_back(std::move(op));
    }
    // Checked before Apply, so a batch lacking one right changes nothing, even where its other
    // operations would be allowed.
    if ((ref.access & needed) != needed) return ERROR_ACCESS_DENIED;
    // Reached only after the handle was resolved, so an empty batch on an invalid handle still
    // reports the error.
    if (ops.empty()) return ERROR_SUCCESS;
    return ref.hive->Apply(ref.id, ops);
}

}  // namespace platform
