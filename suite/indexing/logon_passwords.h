#pragma once
// The logon passwords of scopes, kept in this process's memory only: they are never written
// to the state file or anywhere else, so they last until the process ends. Any thread may
// call these. The passwords are wiped when they are replaced or forgotten. How many are held,
// and how long each may be, is bounded, so that no caller can make the process hold more.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/wintypes.h"

namespace indexing {

// The longest password kept, in characters: the longest a Windows logon takes.
inline constexpr size_t kMaxLogonPasswordLength = 256;
// The most passwords kept at once, over all catalogs.
inline constexpr size_t kMaxLogonPasswords = 4096;

// E_INVALIDARG, with a description in `error`, when a password of `length` characters is
// longer than kMaxLogonPasswordLength; else S_OK.
HRESULT CheckLogonPasswordLength(size_t length, std::wstring& error);
// S_OK when a password of `length` characters may be kept for the scope: E_INVALIDARG when it
// is longer than kMaxLogonPasswordLength, E_OUTOFMEMORY when the scope holds none yet and
// kMaxLogonPasswords are held already; with a description in `error`.
HRESULT CheckLogonPassword(const std::wstring& catalog, const std::wstring& path, size_t length,
                           std::wstring& error);
// Keeps (or replaces) the scope's password after the same checks; a refused one is not kept
// and the one held before stays.
HRESULT SetLogonPassword(const std::wstring& catalog, const std::wstring& path, std::wstring_view password,
                         std::wstring& error);
// Moves a scope's password to its new path.
void MoveLogonPassword(const std::wstring& catalog, const std::wstring& from, const std::wstring& to);
// Forgets the passwords of a removed catalog.
void ForgetLogonPasswords(const std::wstring& catalog);
// Whether a password is held for the scope.
bool HasLogonPassword(const std::wstring& catalog, const std::wstring& path);

}  // namespace indexing
