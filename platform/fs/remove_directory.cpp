/*
 * Removes an empty directory after an lstat that tells a missing path and a non-directory apart,
 * each with its own error; a symbolic link counts as a non-directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/atomic_file.h"
#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/fs/files.h"

BOOL RemoveDirectoryW(LPCWSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const std::string narrow = platform::NarrowPath(path);
    struct stat info {};
    if (::lstat(narrow.c_str(), &info) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : platform::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (::rmdir(narrow.c_str()) != 0) {
        const int err = errno;
        // POSIX lets rmdir report a folder that is not empty with either of these codes.
        SetLastError(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : platform::Win32ErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}
