#include "dbserver/trace/trace_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/sync/system_time.h"

namespace dbserver {

namespace {

constexpr char kFolder[] = "log";
constexpr char kFileName[] = "DbServerLog.txt";

// The folder must be ours and writable by no one else, or another user could swap the
// file under us.
bool FolderIsPrivate(const std::string& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (chmod(folder.c_str(), st.st_mode & 07755 & ~(S_IWGRP | S_IWOTH)) != 0) return false;
    }
    return true;
}

int OpenFile() {
    std::string folder = platform::MachineFolder(kFolder, 0755);
    if (folder.empty() || !FolderIsPrivate(folder)) return -1;
    std::string path = folder + "/" + kFileName;
    // Non-blocking only for the open itself, so that a FIFO put in its place cannot hang us.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

std::string TimePrefix() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u: ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return text;
}

}  // namespace

TraceLog::~TraceLog() {
    if (fd_ >= 0) close(fd_);
}

void TraceLog::mvOpen() {
    std::lock_guard guard(lock_);
    if (opened_) return;
    opened_ = true;
    fd_ = OpenFile();
    mvWriteLocked("**** Opened ****\n");
}

void TraceLog::mvClose() {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    mvWriteLocked("**** Closed ****\n");
    close(fd_);
    fd_ = -1;
}

void TraceLog::mvSetOn(bool on) {
    std::lock_guard guard(lock_);
    on_ = on;
}

bool TraceLog::mbIsOn() const {
    std::lock_guard guard(lock_);
    return on_;
}

void TraceLog::mvWriteLine(std::wstring_view text) {
    std::string bytes = TimePrefix() + platform::ToUtf8(text);
    std::lock_guard guard(lock_);
    if (on_) mvWriteLocked(bytes);
}

void TraceLog::mvWriteText(std::wstring_view text) {
    std::string bytes = platform::ToUtf8(text);
    std::lock_guard guard(lock_);
    if (on_) mvWriteLocked(bytes);
}

void TraceLog::mvWriteLocked(const std::string& bytes) {
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write failures are not reported
        done += static_cast<size_t>(n);
    }
}

TraceLog& ProcessTraceLog() {
    // Never destroyed: threads may still trace while the process exits; the exit handler
    // closes the file instead.
    static TraceLog* log = [] {
        auto* created = new TraceLog;
        std::atexit([] { ProcessTraceLog().mvClose(); });
        return created;
    }();
    return *log;
}

std::string TraceLogPath() { return platform::MachineRoot() + "/" + kFolder + "/" + kFileName; }

}  // namespace dbserver

void OpenTraceLog() { dbserver::ProcessTraceLog().mvOpen(); }
void CloseTraceLog() { dbserver::ProcessTraceLog().mvClose(); }
void SetTraceOn(bool on) { dbserver::ProcessTraceLog().mvSetOn(on); }
bool IsTraceOn() { return dbserver::ProcessTraceLog().mbIsOn(); }
void Trace(std::wstring_view text) { dbserver::ProcessTraceLog().mvWriteLine(text); }
void TraceWithoutTime(std::wstring_view text) { dbserver::ProcessTraceLog().mvWriteText(text); }
