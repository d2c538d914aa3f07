#pragma once
// GUID creation and text forms.
//
// New GUIDs are random (version 4, RFC 4122 variant) from the kernel's random source; a
// failure of that source is reported, never replaced by a weaker number. The text form is
// 8-4-4-4-12 hexadecimal digits of Data1, Data2, Data3 and Data4, as Windows writes it.
// All calls are safe from any thread.
#include <string>
#include <string_view>

#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

using RPC_STATUS = LONG;
using RPC_WSTR = wchar_t*;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;
using LPCLSID = CLSID*;
using LPIID = IID*;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;
inline constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;

// S_OK and a new GUID; E_INVALIDARG for null; HRESULT_FROM_WIN32(ERROR_GEN_FAILURE) with an
// all-zero GUID when the random source fails.
HRESULT CoCreateGuid(GUID* guid);
// RPC_S_OK and a new UUID; ERROR_GEN_FAILURE with an all-zero UUID when the random source
// fails (never RPC_S_UUID_NO_ADDRESS: these UUIDs need no network address).
RPC_STATUS UuidCreate(UUID* uuid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case into `text`; the characters written
// with the NUL (39), or 0 and nothing written when `capacity` is smaller or `text` is null.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);
// The braced form, either letter case. A null text gives GUID_NULL and S_OK; any other text
// gives CO_E_CLASSSTRING and leaves *clsid untouched.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);

// The lower-case 36-character form without braces in a new string that the caller frees with
// RpcStringFreeW; RPC_S_OUT_OF_MEMORY when it cannot be made.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
// Frees a string of UuidToStringW and sets *text to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);

namespace platform {

// The 36-character form, with or without braces, in upper or lower case.
std::wstring GuidText(const GUID& guid, bool braces, bool upper);
// Reads the 36-character form, bare or in braces, hexadecimal digits of either case; nothing
// else (no blanks, no other lengths). False, leaving *guid untouched, when the text is not one.
bool ParseGuid(std::wstring_view text, GUID* guid);

}  // namespace platform
