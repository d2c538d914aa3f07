/*
 * Finds the user's folder for application data, creates the product's subfolder in it and returns
 * the path with a closing slash. The shell's local folder is preferred, then the roaming one, then
 * the APPDATA variable.
 */
#include <cwchar>
#include <string>

#include "foundation/errlog/err_log.h"
#include "platform/core/environment.h"
#include "platform/fs/files.h"
#include "platform/shell/shell.h"

namespace {

bool LocatedFolder(std::wstring* folder) {
    wchar_t path[MAX_PATH];
    for (int csidl : {CSIDL_LOCAL_APPDATA, CSIDL_APPDATA}) {
        if (SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) {
            *folder = path;
            return true;
        }
    }
    wchar_t value[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"APPDATA", value, MAX_PATH);
    // For a value that does not fit, the call returns the size needed, so a length of MAX_PATH or
    // more means the buffer holds no usable text.
    if (length == 0 || length >= MAX_PATH) return false;
    *folder = value;
    return true;
}

}  // namespace

BOOL GetAppDataFolder(LPWSTR buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return FALSE;
    buffer[0] = L'\0';
    std::wstring base;
    if (!LocatedFolder(&base)) return FALSE;
    while (!base.empty() && base.back() == L'/') base.pop_back();
    std::wstring company = base + L"/VELTRANO";
    std::wstring folder = company + L"/VELTRANO VLT/";
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Failures show at the first open of the log, which reports them.
        CreateDirectoryW(company.c_str(), nullptr);
        CreateDirectoryW((company + L"/VELTRANO VLT").c_str(), nullptr);
    }
    if (folder.size() + 1 > size) return FALSE;
    std::wmemcpy(buffer, folder.c_str(), folder.size() + 1);
    return TRUE;
}
