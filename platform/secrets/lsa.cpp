/*
 * Keeps private data, as in the Windows LSA calls, in files under a secrets folder. A caller opens
 * a policy handle, stores, retrieves or removes secrets with it and closes it; retrieved data goes
 * back through LsaFreeMemory. The store and retrieve calls first pass through Begin, which checks
 * handle and access, and FileNameOf, which turns the key name into a file name. Open handles live
 * in one set shared by all threads under a mutex. Secrets are stored as UTF-16LE and held as
 * wchar_t in memory, and working copies are wiped once converted or copied on.
 */
#include "platform/secrets/lsa.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/secrets/secret_cipher.h"
#include "platform/secrets/secret_files.h"

namespace {

// What an open handle stands for: the access asked for at open, which Begin enforces, and the
// folder found at that time, which later calls keep using.
struct Policy {
    ACCESS_MASK access;
    std::string folder;
};

// The handles this process holds, so that a stale or foreign handle is refused, not followed.
std::mutex g_policiesLock;
// Owns the Policy objects: LsaOpenPolicy adds them and LsaClose deletes them.
std::set<Policy*> g_policies;

// Copies what a handle grants, or false for a handle that is not open.
bool LookUp(LSA_HANDLE handle, Policy* copy) {
    // The copy is made under the lock, so an LsaClose on another thread cannot delete the Policy
    // midway. The caller then works on its copy without the lock.
    std::lock_guard<std::mutex> lock(g_policiesLock);
    auto it = g_policies.find(static_cast<Policy*>(handle));
    if (it == g_policies.end()) return false;
    *copy = **it;
    return true;
}

// Memory handed out by LsaRetrievePrivateData carries its size in front, so that
// LsaFreeMemory can wipe it.
struct alignas(std::max_align_t) Allocation {
    // The bytes after this header, not counting the header. The alignment of the type makes the
    // address behind it fit for any ordinary type.
    size_t size;
};

void* Allocate(size_t size) {
    void* block = std::malloc(sizeof(Allocation) + size);
    if (!block) return nullptr;
    static_cast<Allocation*>(block)->size = size;
    // Steps over the header. LsaFreeMemory steps back by the same amount to find it.
    return static_cast<Allocation*>(block) + 1;
}

// The name of a call's key as the store's file name; empty when the string is malformed or the
// name is not one the store accepts.
NTSTATUS FileNameOf(PLSA_UNICODE_STRING keyName, std::string* fileName) {
    std::wstring name;
    if (!keyName || !platform::LsaStringText(*keyName, &name)) return STATUS_INVALID_PARAMETER;
    *fileName = platform::secrets::SecretFileName(name);
    return fileName->empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
}

// Opens a call on a handle: the handle must be open and grant `needed`.
NTSTATUS Begin(LSA_HANDLE handle, ACCESS_MASK needed, Policy* policy) {
    if (!LookUp(handle, policy)) return STATUS_INVALID_HANDLE;
    // Compared with `needed`, not with zero, so that every bit asked for must be granted.
    return (policy->access & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

void WipeWide(std::wstring& s) {
    // The wipe comes first, because clear() drops the length and need not erase the characters.
    platform::SecureWipe(s);
    s.clear();
}

}  // namespace

namespace platform {

// Counts bytes of UTF-16, whatever the size of wchar_t: "hi" gives 4, and one character above
// U+FFFF gives 4 as well.
size_t LsaStringByteLength(std::wstring_view text) { return Utf16Length(text) * 2; }

bool LsaStringText(const LSA_UNICODE_STRING& s, std::wstring* text) {
    // Length is in bytes, so it must be even. A null Buffer is accepted only for an empty string.
    if (s.Length % 2 != 0 || s.Length > s.MaximumLength || (s.Length > 0 && !s.Buffer)) return false;
    const size_t units = s.Length / 2;
    std::wstring out;
    out.reserve(units);  // grown in place only: no copy of the text is left in freed memory
    size_t have = 0;
    // Never reads more wchar_t than Length allows: each one is at least one unit.
    for (size_t i = 0; have < units; ++i) {
        uint32_t c = static_cast<uint32_t>(s.Buffer[i]);
        if (c > 0x10FFFF) {
            // One more than `units` can never match, so the check below wipes and refuses the
            // string.
            have = units + 1;  // not a character: the string is malformed
            break;
        }
        // With a Length of 6, three units, "a" and one character above U+FFFF count 1 + 2, and the
        // loop stops after two elements.
        have += c >= 0x10000 ? 2 : 1;
        out.push_back(s.Buffer[i]);
    }
    // Also catches a two-unit character that starts at the last unit and so runs past Length.
    if (have != units) {
        WipeWide(out);
        return false;
    }
    // The swap hands the text over without copying it. What `text` held before lands in `out` and
    // is wiped.
    text->swap(out);
    WipeWide(out);
    return true;
}

}  // namespace platform

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                       ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle) {
    // The attributes must be present, but their contents are not read.
    if (!PolicyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
    *PolicyHandle = nullptr;
    // Only the local system is served, given as a null or empty name.
    if (SystemName && SystemName->Length != 0) return STATUS_NOT_SUPPORTED;
    std::string folder;
    if (NTSTATUS status = platform::secrets::OpenSecretsFolder(&folder); !NT_SUCCESS(status)) return status;
    auto* policy = new (std::nothrow) Policy{DesiredAccess, folder};
    if (!policy) return STATUS_NO_MEMORY;
    std::lock_guard<std::mutex> lock(g_policiesLock);
    g_policies.insert(policy);
    *PolicyHandle = policy;
    return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE ObjectHandle) {
    // Held from lookup to erase, so of two threads closing the same handle one succeeds and the
    // other gets STATUS_INVALID_HANDLE.
    std::lock_guard<std::mutex> lock(g_policiesLock);
    auto it = g_policies.find(static_cast<Policy*>(ObjectHandle));
    if (it == g_policies.end()) return STATUS_INVALID_HANDLE;
    delete *it;
    g_policies.erase(it);
    return STATUS_SUCCESS;
}

NTSTATUS LsaRetrievePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                                PLSA_UNICODE_STRING* PrivateData) {
    if (!PrivateData) return STATUS_INVALID_PARAMETER;
    *PrivateData = nullptr;
    Policy policy{};
    if (NTSTATUS status = Begin(PolicyHandle, POLICY_GET_PRIVATE_INFORMATION, &policy); !NT_SUCCESS(status))
        return status;
    std::string fileName;
    if (NTSTATUS status = FileNameOf(KeyName, &fileName); !NT_SUCCESS(status)) return status;

    std::string bytes;
    if (NTSTATUS status = platform::secrets::ReadSecret(policy.folder, fileName, &bytes); !NT_SUCCESS(status))
        return status;
    std::wstring text = platform::FromUtf16LE(bytes);
    platform::secrets::Wipe(bytes);

    // One block: the string record, then its characters and a NUL.
    const size_t byteLength = platform::LsaStringByteLength(text);
    // Sized in wchar_t, while Length counts UTF-16. With a four-byte wchar_t, "hi" takes 12 bytes
    // with its NUL, but Length is 4 and MaximumLength 6.
    void* block = Allocate(sizeof(LSA_UNICODE_STRING) + (text.size() + 1) * sizeof(wchar_t));
    if (!block) {
        WipeWide(text);
        return STATUS_NO_MEMORY;
    }
    auto* result = static_cast<LSA_UNICODE_STRING*>(block);
    // Points into the same block, so a single LsaFreeMemory on the record wipes and releases the
    // characters too.
    result->Buffer = reinterpret_cast<wchar_t*>(result + 1);
    std::memcpy(result->Buffer, text.data(), text.size() * sizeof(wchar_t));
    result->Buffer[text.size()] = L'\0';
    result->Length = static_cast<USHORT>(byteLength);
    result->MaximumLength = static_cast<USHORT>(byteLength + 2);
    WipeWide(text);
    *PrivateData = result;
    return STATUS_SUCCESS;
}

NTSTATUS LsaStorePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                             PLSA_UNICODE_STRING PrivateData) {
    Policy policy{};
    if (NTSTATUS status = Begin(PolicyHandle, POLICY_CREATE_SECRET, &policy); !NT_SUCCESS(status)) return status;
    std::string fileName;
    if (NTSTATUS status = FileNameOf(KeyName, &fileName); !NT_SUCCESS(status)) return status;
    // A null PrivateData asks for the secret to be removed.
    if (!PrivateData) return platform::secrets::RemoveSecret(policy.folder, fileName);

    std::wstring text;
    if (!platform::LsaStringText(*PrivateData, &text)) return STATUS_INVALID_PARAMETER;
    std::string bytes = platform::ToUtf16LE(text);
    WipeWide(text);
    // The limit applies to the encoded bytes. Too long a secret does not return at once, so that
    // both outcomes reach the wipe below.
    NTSTATUS status = bytes.size() > platform::secrets::kMaxSecretBytes
                          ? STATUS_INVALID_PARAMETER
                          : platform::secrets::WriteSecret(policy.folder, fileName, bytes);
    platform::secrets::Wipe(bytes);
    return status;
}

// Takes only pointers that came from Allocate, because the size is read from just in front of the
// buffer. The wipe must come before free.
NTSTATUS LsaFreeMemory(PVOID Buffer) {
    if (!Buffer) return STATUS_SUCCESS;
    Allocation* head = static_cast<Allocation*>(Buffer) - 1;
    platform::secrets::Wipe(Buffer, head->size);
    std::free(head);
    return STATUS_SUCCESS;
}

void SecureZeroMemory(PVOID Destination, SIZE_T Length) {
    if (Destination) platform::secrets::Wipe(Destination, Length);
}

ULONG LsaNtStatusToWinError(NTSTATUS Status) {
    switch (Status) {
        case STATUS_SUCCESS: return ERROR_SUCCESS;
        case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
        case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
        case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
        case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
        case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
        case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
        case STATUS_DISK_FULL: return ERROR_DISK_FULL;
        case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
        case STATUS_INTERNAL_DB_CORRUPTION: return ERROR_INTERNAL_DB_CORRUPTION;
        // Any status not listed ends up here, so a new status returned by the calls above needs
        // its own case to keep its meaning.
        default: return ERROR_MR_MID_NOT_FOUND;
    }
}
