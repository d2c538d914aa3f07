#include "foundation/odbc/client_options.h"

#include <mutex>
#include <string_view>

#include "foundation/odbc/db_errors.h"
#include "platform/core/atomic_file.h"
#include "platform/core/environment.h"
#include "platform/core/utf16.h"
#include "platform/fs/files.h"
#include "platform/shell/shell.h"

namespace {

constexpr size_t kMaxOptionFileBytes = 4096;

std::mutex gOptionsLock;

// Whether MARIADB_HOME names `folder` now.
bool HomeNames(const std::wstring& folder) {
    wchar_t current[4096] = {};
    const DWORD length = GetEnvironmentVariableW(L"MARIADB_HOME", current, static_cast<DWORD>(std::size(current)));
    return length < std::size(current) && std::wstring_view(current, length) == folder;
}

// The client library reads MARIADB_HOME once, when it is first used in the process (by any
// connection, also one this layer does not make), so it is set before the program's entry,
// while the process has no other thread.
const bool gHomeSet = [] {
    const std::string folder = MariaDbClientOptionsFolder();
    return !folder.empty() && SetEnvironmentVariableW(L"MARIADB_HOME", platform::FromUtf8(folder).c_str());
}();

}  // namespace

std::string MariaDbClientOptionsFolder() {
    wchar_t program[4096] = {};
    const DWORD length = GetModuleFileNameW(nullptr, program, static_cast<DWORD>(std::size(program)));
    if (length == 0 || length >= std::size(program)) return {};
    std::string path = platform::ToUtf8(std::wstring_view(program, length));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash) + "/mariadb-client";
}

HRESULT EnsureMariaDbClientOptions() {
    std::lock_guard lock(gOptionsLock);
    const std::string folder = MariaDbClientOptionsFolder();
    if (folder.empty()) return E_DB_ACCESS;
    const std::string file = folder + "/my.cnf";
    std::string present;
    if (platform::ReadWholeFile(file, kMaxOptionFileBytes, &present) != ERROR_SUCCESS ||
        present != kMariaDbClientOptions) {
        // The folder may be there already; a folder that cannot be made fails the write.
        CreateDirectoryW(platform::FromUtf8(folder).c_str(), nullptr);
        if (platform::WriteFileAtomically(file, kMariaDbClientOptions, 0644) != ERROR_SUCCESS) return E_DB_ACCESS;
    }
    // Changed since the start, it counts only where the client library was not used yet.
    const std::wstring wanted = platform::FromUtf8(folder);
    if (!gHomeSet || !HomeNames(wanted)) return E_DB_ACCESS;
    return S_OK;
}
