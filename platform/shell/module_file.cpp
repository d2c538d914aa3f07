#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <sys/auxv.h>
#include <unistd.h>

#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/shell/shell.h"

namespace {

std::string ProgramPath() {
    std::string path(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The base address of the program's own image: its program headers lie inside it.
void* ProgramBase() {
    Dl_info info{};
    void* headers = reinterpret_cast<void*>(getauxval(AT_PHDR));
    return headers && dladdr(headers, &info) ? info.dli_fbase : nullptr;
}

// The path of the module that holds `address`; false when none does.
bool ModulePath(const void* address, std::string* path) {
    if (!address) {
        *path = ProgramPath();
        return !path->empty();
    }
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return false;
    // The loader names the program by how it was started, not by its full path.
    if (info.dli_fbase == ProgramBase()) {
        *path = ProgramPath();
        return !path->empty();
    }
    char full[PATH_MAX];
    *path = ::realpath(info.dli_fname, full) ? full : info.dli_fname;
    return !path->empty();
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!ModulePath(hModule, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::wstring wide = platform::FromUtf8(path);
    if (nSize == 0 || !lpFilename) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (wide.size() < nSize) {
        wide.copy(lpFilename, wide.size());
        lpFilename[wide.size()] = L'\0';
        return static_cast<DWORD>(wide.size());
    }
    wide.copy(lpFilename, nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}
