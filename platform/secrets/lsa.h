#pragma once
// The local security authority's private-data calls: a store of named secrets for this machine.
//
// Each secret is one file in the machine root's "secrets" folder (mode 0700, owned by the
// process's user; files 0600), encrypted and authenticated at rest under a per-machine key that
// lives in its own 0600 file there. A store replaces a secret whole or not at all; a damaged or
// tampered file reads as STATUS_INTERNAL_DB_CORRUPTION, never as other text. Secret names are
// compared without regard to ASCII case. A name must be a GUID text (with or without braces) or
// a run of [A-Za-z0-9._-] that does not begin with a dot, at most 255 characters; any other name
// is refused with STATUS_OBJECT_NAME_INVALID before a file is opened. No value is ever printed
// or logged.
//
// Wide text is UTF-32 inside the process. An LSA_UNICODE_STRING's Buffer holds the process's own
// wchar_t characters, while Length and MaximumLength count the bytes of the text's UTF-16 form,
// as Windows counts them: 2 bytes per character of the Basic Multilingual Plane, 4 for a
// character above U+FFFF (one wchar_t here). Length covers the text without a terminator and
// must be even and no more than MaximumLength. Use LsaStringByteLength / LsaStringText below
// rather than counting wchar_t elements.
//
// Handles may be used from any thread; every call is safe against other threads and processes.
#include <string>
#include <string_view>

#include "platform/core/wintypes.h"

using NTSTATUS = LONG;
using ACCESS_MASK = DWORD;
using LSA_HANDLE = PVOID;
using PLSA_HANDLE = LSA_HANDLE*;

inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007F);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_INTERNAL_DB_CORRUPTION = static_cast<NTSTATUS>(0xC00000E4);

// The Win32 code of the corruption status; the other codes the LSA calls map to are general.
inline constexpr DWORD ERROR_INTERNAL_DB_CORRUPTION = 1358;

// Access rights of a policy handle. Retrieving needs POLICY_GET_PRIVATE_INFORMATION; storing
// and deleting need POLICY_CREATE_SECRET. The other rights are accepted and grant nothing here.
inline constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x00000001;
inline constexpr ACCESS_MASK POLICY_VIEW_AUDIT_INFORMATION = 0x00000002;
inline constexpr ACCESS_MASK POLICY_GET_PRIVATE_INFORMATION = 0x00000004;
inline constexpr ACCESS_MASK POLICY_TRUST_ADMIN = 0x00000008;
inline constexpr ACCESS_MASK POLICY_CREATE_ACCOUNT = 0x00000010;
inline constexpr ACCESS_MASK POLICY_CREATE_SECRET = 0x00000020;
inline constexpr ACCESS_MASK POLICY_CREATE_PRIVILEGE = 0x00000040;
inline constexpr ACCESS_MASK POLICY_SET_DEFAULT_QUOTA_LIMITS = 0x00000080;
inline constexpr ACCESS_MASK POLICY_SET_AUDIT_REQUIREMENTS = 0x00000100;
inline constexpr ACCESS_MASK POLICY_AUDIT_LOG_ADMIN = 0x00000200;
inline constexpr ACCESS_MASK POLICY_SERVER_ADMIN = 0x00000400;
inline constexpr ACCESS_MASK POLICY_LOOKUP_NAMES = 0x00000800;
inline constexpr ACCESS_MASK POLICY_NOTIFICATION = 0x00001000;
inline constexpr ACCESS_MASK POLICY_ALL_ACCESS = 0x000F0FFF;

struct LSA_UNICODE_STRING {
    USHORT Length;         // bytes of the UTF-16 form of the text, no terminator
    USHORT MaximumLength;  // bytes of the UTF-16 form the buffer has room for
    LPWSTR Buffer;         // the text as wchar_t characters (see above)
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

// Not used by this store beyond being required; pass a zeroed record.
struct LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

// Opens the store of this machine (SystemName null or empty; any other system gives
// STATUS_NOT_SUPPORTED). Creates the secrets folder when missing and narrows it to 0700;
// STATUS_ACCESS_DENIED when it is not a folder owned by this process's user that it may write.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                       ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle);

// Releases a handle of LsaOpenPolicy; STATUS_INVALID_HANDLE for anything else.
NTSTATUS LsaClose(LSA_HANDLE ObjectHandle);

// Reads the secret KeyName. On success *PrivateData is a new string (free it with LsaFreeMemory)
// whose Buffer also ends in a NUL; an empty secret gives Length 0. A missing secret gives
// STATUS_OBJECT_NAME_NOT_FOUND, a damaged one STATUS_INTERNAL_DB_CORRUPTION; *PrivateData is
// null on every failure.
NTSTATUS LsaRetrievePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                                PLSA_UNICODE_STRING* PrivateData);

// Creates or replaces the secret KeyName with PrivateData (at most 32,766 UTF-16 units). A null
// PrivateData deletes the secret (STATUS_OBJECT_NAME_NOT_FOUND when there is none). On failure
// the secret keeps its old value.
NTSTATUS LsaStorePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                             PLSA_UNICODE_STRING PrivateData);

// Frees memory returned by the LSA calls (its content is wiped first). Null is accepted.
NTSTATUS LsaFreeMemory(PVOID Buffer);

// The Win32 error code of an NTSTATUS returned by these calls (STATUS_OBJECT_NAME_NOT_FOUND is
// ERROR_FILE_NOT_FOUND); ERROR_MR_MID_NOT_FOUND for a status it does not know.
ULONG LsaNtStatusToWinError(NTSTATUS Status);

// Overwrites memory that held secret material; unlike memset, it is never optimised away.
void SecureZeroMemory(PVOID Destination, SIZE_T Length);

namespace platform {

// The byte count of the UTF-16 form of `text`, the Length of an LSA string that describes it.
size_t LsaStringByteLength(std::wstring_view text);

// The characters an LSA string describes: Length bytes' worth of UTF-16 units read from Buffer.
// False when the string is inconsistent (odd Length, Length above MaximumLength, no buffer, or a
// character that does not end on Length).
bool LsaStringText(const LSA_UNICODE_STRING& s, std::wstring* text);

// True for a name the store accepts (see above).
bool IsValidSecretName(std::wstring_view name);

}  // namespace platform
