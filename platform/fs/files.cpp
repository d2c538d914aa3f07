/*
 * Answers Windows-style questions about paths by turning the wide path into UTF-8 and asking
 * POSIX. The Windows-named calls translate errno into a last-error number, while _waccess and the
 * helpers in the namespace report only through their results. Nothing is cached, so an answer
 * holds for the moment of the call.
 */
#include "platform/fs/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/atomic_file.h"
#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"

DWORD GetFileAttributesW(LPCWSTR path) {
    struct stat st;
    if (!path || ::stat(platform::NarrowPath(path).c_str(), &st) != 0) {
        SetLastError(path ? platform::Win32ErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    // A directory returns here, before the write check, so it does not carry
    // FILE_ATTRIBUTE_READONLY even when the process may not write to it.
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (::access(platform::NarrowPath(path).c_str(), W_OK) != 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

BOOL CreateDirectoryW(LPCWSTR path, void*) {
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::mkdir(platform::NarrowPath(path).c_str(), 0777) != 0) {
        // Windows names these two failures of this call differently from its file calls.
        int err = errno;
        SetLastError(err == EEXIST   ? ERROR_ALREADY_EXISTS
                     : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : platform::Win32ErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

int _waccess(const wchar_t* path, int mode) {
    if (!path) return -1;
    int how = F_OK;
    if (mode & 2) how |= W_OK;
    if (mode & 4) how |= R_OK;
    return ::access(platform::NarrowPath(path).c_str(), how) == 0 ? 0 : -1;
}

namespace platform {

std::string NarrowPath(std::wstring_view path) { return ToUtf8(path); }

std::wstring MatchFileNameNoCase(std::wstring_view path) {
    std::wstring result(path);
    std::string narrow = NarrowPath(path);
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as an exact match.
    if (::lstat(narrow.c_str(), &st) == 0) return result;
    size_t slash = narrow.rfind('/');
    // "dir/Foo" is searched for in "dir", "/Foo" in "/" and a bare "Foo" in "."; a path ending in
    // a slash has no last component and comes back unchanged below.
    std::string folder = slash == std::string::npos ? "." : narrow.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? narrow : narrow.substr(slash + 1);
    if (name.empty()) return result;
    std::wstring wname = FromUtf8(name);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return result;
    std::string found;
    int matches = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        if (EqualsNoCase(FromUtf8(entry->d_name), wname)) {
            found = entry->d_name;
            ++matches;
        }
    }
    ::closedir(dir);
    // Two names that differ only in case are ambiguous: neither is taken.
    if (matches != 1) return result;
    // The folder part is kept as the caller spelled it: "dir/Foo" with an entry "foo" gives
    // "dir/foo".
    std::string matched = slash == std::string::npos ? found : narrow.substr(0, slash + 1) + found;
    return FromUtf8(matched);
}

bool CanEnterDirectory(std::wstring_view path) {
    if (path.empty()) return false;
    std::string narrow = NarrowPath(path);
    struct stat st;
    return ::stat(narrow.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(narrow.c_str(), X_OK) == 0;
}

}  // namespace platform
