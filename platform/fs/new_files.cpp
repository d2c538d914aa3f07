/*
 * Creates a group of files and makes them durable in one later step. Create writes a file and
 * keeps its descriptor in files_; Sync flushes and closes those descriptors, then syncs each
 * distinct folder once so that the names last too. RemoveAll works from the same list, which Sync
 * leaves in place, so the files can be taken back even after a successful Sync.
 */
#include "platform/fs/new_files.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/atomic_file.h"
#include "platform/core/winerror.h"

namespace platform {

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

DWORD SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    const int rc = ::fsync(fd);
    // The close that follows may change errno, so the fsync failure is saved first.
    const int err = errno;
    ::close(fd);
    return rc == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(err);
}

std::function<int(const std::string&)>& Fault() {
    static std::function<int(const std::string&)> fault;
    return fault;
}

}  // namespace

void SetNewFileFaultForTesting(std::function<int(const std::string& path)> fault) { Fault() = std::move(fault); }

DWORD PathExists(const std::string& path) {
    struct stat st {};
    // lstat examines the name itself, so a link with a missing target counts as existing, just as
    // it does for the exclusive open in Create.
    if (::lstat(path.c_str(), &st) == 0) return ERROR_SUCCESS;
    return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
}

DWORD RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

NewFiles::~NewFiles() {
    for (const File& file : files_)
        if (file.fd >= 0) ::close(file.fd);
}

DWORD NewFiles::Create(const std::string& path, std::string_view bytes) {
    if (path.empty() || path.back() == '/') return ERROR_INVALID_NAME;
    if (Fault())
        if (const int err = Fault()(path)) return Win32ErrorFromErrno(err);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(errno);
    // One write may take only part of the bytes, so the loop goes on from `done`; an interrupted
    // write is repeated.
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const DWORD error = n < 0 ? Win32ErrorFromErrno(errno) : ERROR_DISK_FULL;
            ::close(fd);
            ::unlink(path.c_str());
            return error;
        }
        done += static_cast<size_t>(n);
    }
    files_.push_back({path, fd});
    return ERROR_SUCCESS;
}

DWORD NewFiles::Sync() {
    // Every file's write-back is started first, so that the syncs below wait for writes that
    // run side by side rather than one after the other.
    for (const File& file : files_)
        if (file.fd >= 0) ::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    std::set<std::string> folders;
    for (File& file : files_) {
        if (file.fd < 0) continue;
        const int rc = ::fdatasync(file.fd);
        // The failed file keeps its open descriptor and its entry, so RemoveAll can still close
        // and remove it.
        if (rc != 0) return Win32ErrorFromErrno(errno);
        ::close(file.fd);
        file.fd = -1;
        folders.insert(FolderOf(file.path));
    }
    for (const std::string& folder : folders)
        if (DWORD e = SyncPath(folder, O_RDONLY | O_DIRECTORY)) return e;
    return ERROR_SUCCESS;
}

void NewFiles::RemoveAll() {
    for (File& file : files_) {
        if (file.fd >= 0) ::close(file.fd);
        ::unlink(file.path.c_str());
    }
    files_.clear();
}

}  // namespace platform
