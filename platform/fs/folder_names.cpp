/*
 * Lists a folder through one descriptor, so that the reading and each entry's type check concern
 * the same directory even if its path is renamed meanwhile.
 */
#include "platform/fs/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/fs/files.h"

namespace platform {

DWORD ListRegularFiles(const std::wstring& folder, std::vector<std::wstring>& names) {
    names.clear();
    const int fd = ::open(NarrowPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return Win32ErrorFromErrno(err);
    }
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // lstat through the folder's descriptor: a link is never taken for the file it names.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(FromUtf8(entry->d_name));
        // An entry removed before its fstatat leaves ENOENT behind, which would otherwise pass for
        // a failed listing.
        errno = 0;
    }
    // closedir, which also closes fd, may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) {
        names.clear();
        return Win32ErrorFromErrno(err);
    }
    return ERROR_SUCCESS;
}

}  // namespace platform
