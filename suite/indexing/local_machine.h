#pragma once
// Which machine names stand for this machine, the only one the indexing service administers.
#include <string>

namespace indexing {

// "", ".", "localhost", "127.0.0.1", "::1", or the host's short or full name, letter case
// ignored.
bool IsLocalMachine(const std::wstring& machine);

}  // namespace indexing
