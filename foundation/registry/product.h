#pragma once
// The product's registry key and the one-call readers that go with it. Nothing is cached:
// every call reads the registry. Any thread may call them.
#include "platform/atl/cstring.h"
#include "platform/registry/registry_api.h"

// The product key, under HKEY_LOCAL_MACHINE and (for the display name and the user's own
// settings) HKEY_CURRENT_USER, and its mail-service subkey.
inline constexpr wchar_t kProductKeyPath[] = L"Software\\Veltrano\\Applications\\Stacklyn Enterprise";
inline constexpr wchar_t kMailServiceKeyPath[] = L"Software\\Veltrano\\Applications\\Stacklyn Enterprise\\MailService";

// One REG_SZ value of `subKey` below `root`, read in one go: at most 511 characters (a longer
// value that still fits the 1,024-byte read without its terminator is cut there, never read
// past). True only when the value was read and is REG_SZ; otherwise `out` is unchanged.
bool ReadRegString(HKEY root, const wchar_t* subKey, const wchar_t* valueName, CString& out);

// The product's display name: the default value of the product key under HKEY_LOCAL_MACHINE
// when it reads and is not empty, else the one under HKEY_CURRENT_USER, else `defaultText`.
CString GetProductDisplayName(const wchar_t* defaultText);
