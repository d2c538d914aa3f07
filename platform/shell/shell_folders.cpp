/*
 * Maps CSIDL numbers to folders below the machine root, makes them and returns the path as wide
 * text. SHGetFolderPathW and GetWindowsDirectoryW both rely on MakeFolder and turn its Win32 error
 * into an HRESULT or the last error.
 */
#include <cerrno>
#include <string>
#include <unistd.h>

#include "platform/core/atomic_file.h"
#include "platform/core/last_error.h"
#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/shell/shell.h"

namespace {

// The folder below the machine root that stands for `id`; empty for an unknown id.
std::string RelativeFolder(int id, bool* perUser) {
    *perUser = true;
    switch (id) {
        case CSIDL_LOCAL_APPDATA: return "AppData/Local";
        case CSIDL_APPDATA: return "AppData/Roaming";
        case CSIDL_PERSONAL: return "Documents";
    }
    *perUser = false;
    switch (id) {
        case CSIDL_COMMON_APPDATA: return "ProgramData";
        case CSIDL_COMMON_DOCUMENTS: return "Public/Documents";
        case CSIDL_WINDOWS: return "Windows";
    }
    return {};
}

// Makes the folder (and what leads to it) and gives its path, or a Win32 error.
DWORD MakeFolder(int id, std::string* path) {
    bool perUser = false;
    std::string relative = RelativeFolder(id, &perUser);
    if (relative.empty()) return ERROR_INVALID_PARAMETER;
    // Cleared so that an older errno is not taken for the cause; if it is still 0 after a failure,
    // the result is ERROR_PATH_NOT_FOUND.
    errno = 0;
    std::string made;
    if (perUser) {
        // "users" is shared by everyone; a user's own folder is private to that user.
        if (!platform::MachineFolder("users", 0755).empty())
            made = platform::MachineFolder("users/" + std::to_string(geteuid()) + "/" + relative, 0700);
    } else {
        made = platform::MachineFolder(relative, 0755);
    }
    if (made.empty()) return errno ? platform::Win32ErrorFromErrno(errno) : ERROR_PATH_NOT_FOUND;
    *path = made;
    return ERROR_SUCCESS;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
    if (!pszPath) return E_INVALIDARG;
    // Emptied before the other checks, so each later failure leaves an empty string.
    pszPath[0] = L'\0';
    // Splits the folder number from the flag bits: 0x801C gives id 0x001C and flags 0x8000.
    const int id = csidl & ~CSIDL_FLAG_MASK;
    const int flags = csidl & CSIDL_FLAG_MASK;
    if (hToken || (dwFlags != SHGFP_TYPE_CURRENT && dwFlags != SHGFP_TYPE_DEFAULT) ||
        (flags & ~(CSIDL_FLAG_CREATE | CSIDL_FLAG_DONT_VERIFY)) != 0)
        return E_INVALIDARG;
    std::string path;
    DWORD error = MakeFolder(id, &path);
    if (error == ERROR_INVALID_PARAMETER) return E_INVALIDARG;
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    std::wstring wide = platform::FromUtf8(path);
    // The terminator needs an element too, so the longest path that fits has 259.
    if (wide.size() >= static_cast<size_t>(MAX_PATH)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    wide.copy(pszPath, wide.size());
    pszPath[wide.size()] = L'\0';
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
    return SHGetFolderPathW(hwnd, csidl | (fCreate ? CSIDL_FLAG_CREATE : 0), nullptr, SHGFP_TYPE_CURRENT, pszPath) == S_OK;
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    std::string path;
    if (DWORD error = MakeFolder(CSIDL_WINDOWS, &path); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    std::wstring wide = platform::FromUtf8(path);
    // A null buffer works as a size query. For a path of 12 characters, uSize 12 returns 13 and
    // writes nothing, while uSize 13 writes the path and returns 12.
    if (!lpBuffer || wide.size() + 1 > uSize) return static_cast<UINT>(wide.size() + 1);
    wide.copy(lpBuffer, wide.size());
    lpBuffer[wide.size()] = L'\0';
    return static_cast<UINT>(wide.size());
}
