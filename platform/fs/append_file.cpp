/*
 * Wraps a descriptor for a regular file opened in append mode, optionally held under an exclusive
 * flock, and adds a few path helpers. Open publishes the descriptor only after its checks and the
 * lock succeed; Append, ReadAt, GetSize and Truncate then work on it until Close. The hold also
 * decides whether Append may undo a partial write. Failures come back as Win32 codes, except in
 * the folder helper, which returns a bool.
 */
#include "platform/fs/append_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/atomic_file.h"
#include "platform/core/winerror.h"

namespace platform {

AppendFile::~AppendFile() { Close(); }

DWORD AppendFile::Open(const std::string& path, const AppendFileOptions& options) {
    Close();
    int flags = (options.readable ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    // O_NOFOLLOW concerns the last path component only; links among the parent folders are still
    // followed.
    if (!options.followLinks) flags |= O_NOFOLLOW;
    int fd;
    do {
        // Non-blocking only for the open itself, so that a pipe put in the file's place cannot
        // hang it; the regular-file check below refuses the pipe.
        fd = ::open(path.c_str(), flags, options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Win32ErrorFromErrno(errno);

    // Examines the opened descriptor, not the path, so the answer holds even if the path is
    // replaced meanwhile.
    struct stat info {};
    DWORD error = ERROR_SUCCESS;
    if (::fstat(fd, &info) != 0) {
        error = Win32ErrorFromErrno(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = ERROR_ACCESS_DENIED;
    } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        error = Win32ErrorFromErrno(errno);
    } else if (options.hold != AppendHold::kNone) {
        int how = LOCK_EX | (options.hold == AppendHold::kFailAtOnce ? LOCK_NB : 0);
        int locked;
        do {
            // Without LOCK_NB this waits until the other holder lets go; a signal that interrupts
            // the wait just restarts it.
            locked = ::flock(fd, how);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        ::close(fd);
        return error;
    }
    // Reached only on full success, so after a failed Open the object stays closed.
    fd_ = fd;
    exclusive_ = options.hold != AppendHold::kNone;
    return ERROR_SUCCESS;
}

// Harmless when already closed, which Open and the destructor rely on.
void AppendFile::Close() {
    if (fd_ < 0) return;
    ::close(fd_);  // also ends the hold
    fd_ = -1;
    exclusive_ = false;
}

DWORD AppendFile::GetSize(uint64_t* size) const {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return Win32ErrorFromErrno(errno);
    *size = static_cast<uint64_t>(info.st_size);
    return ERROR_SUCCESS;
}

// Under a hold the append is undone on failure: if the file has 1000 bytes and 40 of 100 are
// written before an error, it is cut back to 1000. Without a hold the written part stays, because
// cutting could remove bytes another writer added since.
DWORD AppendFile::Append(std::string_view bytes) {
    uint64_t before = 0;
    if (exclusive_) {
        if (DWORD error = GetSize(&before)) return error;
    } else if (fd_ < 0) {
        return ERROR_INVALID_HANDLE;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped. Empty
    // input writes nothing and succeeds.
    while (done < bytes.size()) {
        ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            DWORD error = written < 0 ? Win32ErrorFromErrno(errno) : ERROR_DISK_FULL;
            if (exclusive_ && ::ftruncate(fd_, static_cast<off_t>(before)) != 0) {
                // Nothing more can be done here; the caller's reader has to cope with the tail.
            }
            return error;
        }
        done += static_cast<size_t>(written);
    }
    return ERROR_SUCCESS;
}

// Needs a file opened with options.readable. Reaching the end is no error: 20 bytes asked at
// offset 90 of a 100-byte file give *read = 10. On failure *read is left untouched.
DWORD AppendFile::ReadAt(uint64_t offset, void* buffer, size_t count, size_t* read) const {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd_, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Win32ErrorFromErrno(errno);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    *read = done;
    return ERROR_SUCCESS;
}

// A size beyond the end extends the file with zero bytes. Later appends go to the new end, because
// of O_APPEND.
DWORD AppendFile::Truncate(uint64_t size) {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

DWORD GetFileSizeOf(const std::string& path, uint64_t* size) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Win32ErrorFromErrno(errno);
    *size = static_cast<uint64_t>(info.st_size);
    return ERROR_SUCCESS;
}

// The kernel checks and renames in one step, so an existing `to` makes the call fail and no other
// process can slip a file in between.
DWORD RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

bool KeepFolderWritableByOwnerOnly(const std::string& folder) {
    struct stat info {};
    // lstat does not follow links, so a link to a folder is refused, as is a folder owned by
    // another user.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        // Drops write permission for group and others and keeps the rest: 0775 becomes 0755.
        if (::chmod(folder.c_str(), info.st_mode & 07755 & ~(S_IWGRP | S_IWOTH)) != 0) return false;
    }
    return true;
}

}  // namespace platform
