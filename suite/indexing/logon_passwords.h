#pragma once
// The logon passwords of scopes, kept in this process's memory only: they are never written
// to the state file or anywhere else, so they last until the process ends. Any thread may
// call these. The passwords are wiped when they are replaced or forgotten.
#include <string>
#include <string_view>

namespace indexing {

void SetLogonPassword(const std::wstring& catalog, const std::wstring& path, std::wstring_view password);
// Moves a scope's password to its new path.
void MoveLogonPassword(const std::wstring& catalog, const std::wstring& from, const std::wstring& to);
// Forgets the passwords of a removed catalog.
void ForgetLogonPasswords(const std::wstring& catalog);
// Whether a password is held for the scope.
bool HasLogonPassword(const std::wstring& catalog, const std::wstring& path);

}  // namespace indexing
