/*
 * Tells whether a name means this machine: the fixed local spellings are tried first, then the
 * host name, its short form and the full name.
 */
#include "suite/indexing/local_machine.h"

#include "platform/core/casefold.h"
#include "platform/core/computer_name.h"

namespace indexing {

bool IsLocalMachine(const std::wstring& machine) {
    for (const wchar_t* local : {L"", L".", L"localhost", L"127.0.0.1", L"::1"})
        if (platform::EqualsNoCase(machine, local)) return true;
    const std::wstring host = platform::HostName();
    if (host.empty()) return false;
    // "build7.lab" gives "build7"; without a dot, find returns npos and the whole name is kept.
    const std::wstring shortName = host.substr(0, host.find(L'.'));
    if (platform::EqualsNoCase(machine, host) || platform::EqualsNoCase(machine, shortName)) return true;
    return platform::EqualsNoCase(machine, platform::FullHostName());
}

}  // namespace indexing
