#include "foundation/errlog/log_file.h"

#include <mutex>

#include "platform/core/winerror.h"

namespace errlog {

namespace {

// One writer of this process at a time: the file's hold separates processes, and threads
// waiting here never meet the hold, so they need no retry pause.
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
    platform::AppendFileOptions options;
    options.hold = platform::AppendHold::kFailAtOnce;
    options.readable = true;  // the repair walks the records
    // The log is the user's own: no one else reads it, and a link planted in its place is
    // not followed to another file.
    options.mode = 0600;
    options.followLinks = false;
    if (m_file.Open(path, options) == ERROR_SUCCESS) return true;
    ProcessLock().unlock();
    m_holdsProcessLock = false;
    return false;
}

void LogFile::mvClose() {
    m_file.Close();
    if (m_holdsProcessLock) {
        ProcessLock().unlock();
        m_holdsProcessLock = false;
    }
}

bool LogFile::mbGetSize(uint64_t* size) const { return m_file.GetSize(size) == ERROR_SUCCESS; }

bool LogFile::mbAppend(std::string_view bytes) { return m_file.Append(bytes) == ERROR_SUCCESS; }

int64_t LogFile::miReadAt(uint64_t offset, void* buffer, size_t count) const {
    size_t read = 0;
    if (m_file.ReadAt(offset, buffer, count, &read) != ERROR_SUCCESS) return -1;
    return static_cast<int64_t>(read);
}

bool LogFile::mbTruncate(uint64_t size) { return m_file.Truncate(size) == ERROR_SUCCESS; }

}  // namespace errlog
