#include "foundation/errlog/log_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace errlog {

namespace {

// One writer of this process at a time: the file lock separates processes, and threads
// waiting here never meet the lock, so they need no retry pause.
std::mutex& ProcessLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

LogFile::~LogFile() { mvClose(); }

bool LogFile::mbOpen(const std::string& path) {
    mvClose();
    ProcessLock().lock();
    m_holdsProcessLock = true;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        struct stat info;
        if (locked == 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
    }
    ProcessLock().unlock();
    m_holdsProcessLock = false;
    return false;
}

void LogFile::mvClose() {
    if (m_fd >= 0) {
        ::close(m_fd);  // releases the file lock
        m_fd = -1;
    }
    if (m_holdsProcessLock) {
        ProcessLock().unlock();
        m_holdsProcessLock = false;
    }
}

bool LogFile::mbGetSize(uint64_t* size) const {
    struct stat info;
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool LogFile::mbAppend(std::string_view bytes) {
    uint64_t before = 0;
    if (!mbGetSize(&before)) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A half record would make every later one unreadable: take it back.
            if (::ftruncate(m_fd, static_cast<off_t>(before)) != 0) {
                // Nothing more can be done; the next repair cuts the damaged tail.
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

int64_t LogFile::miReadAt(uint64_t offset, void* buffer, size_t count) const {
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(m_fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool LogFile::mbTruncate(uint64_t size) {
    return m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(size)) == 0;
}

bool GetFileSize(const std::string& path, uint64_t* size) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

}  // namespace errlog
