#pragma once
// The machine's names. The computer name is the host name up to its first '.', in upper case
// and cut to 15 characters, as Windows keeps the NetBIOS name of a machine. Any thread may
// call these.
#include <string>

#include "platform/core/wintypes.h"

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// The computer name in `buffer` (*size elements). On success TRUE and *size is its length
// without the terminator. When it does not fit, FALSE with ERROR_BUFFER_OVERFLOW and *size is
// the size needed, terminator included; FALSE with ERROR_INVALID_PARAMETER for a null size.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);

namespace platform {

// The host name as the kernel holds it ("" when it cannot be read).
std::wstring HostName();
// The host's fully qualified name as the resolver gives it for the host name; the host name
// itself when the resolver has no other.
std::wstring FullHostName();

}  // namespace platform
