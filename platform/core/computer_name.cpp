/*
 * Reads the machine's name from the system and derives the other forms from it. Both the resolver
 * lookup and the computer name start from HostName, so an unreadable host name reaches them as an
 * empty string. Nothing is cached; each call asks again.
 */
#include "platform/core/computer_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cwchar>

#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"

namespace platform {

std::wstring HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is held back, so the zero-filled buffer stays terminated even when the name is
    // cut.
    if (gethostname(name, sizeof name - 1) != 0) return std::wstring();
    return FromUtf8(name);
}

std::wstring FullHostName() {
    const std::wstring host = HostName();
    if (host.empty()) return host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(ToUtf8(host).c_str(), nullptr, &hints, &found) != 0 || !found) return host;
    std::wstring full = found->ai_canonname && *found->ai_canonname ? FromUtf8(found->ai_canonname) : host;
    freeaddrinfo(found);
    return full;
}

}  // namespace platform

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring name = platform::HostName();
    name = platform::UpperCase(name.substr(0, name.find(L'.')));
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    const DWORD length = static_cast<DWORD>(name.size());
    // The terminator needs room too: for host db7.lan the name is DB7, so a *size of 3 fails and
    // becomes 4, while 4 succeeds and becomes 3.
    if (!buffer || *size <= length) {
        *size = length + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::wmemcpy(buffer, name.c_str(), length + 1);
    *size = length;
    return TRUE;
}
