#include "dbserver/trace/trace_log.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/sync/system_time.h"

namespace dbserver {

namespace {

constexpr char kFolder[] = "log";
constexpr char kFileName[] = "DbServerLog.txt";

void OpenFile(platform::AppendFile& file) {
    std::string folder = platform::MachineFolder(kFolder, 0755);
    // The folder must be ours and writable by no one else, or another user could swap the
    // file under us.
    if (folder.empty() || !platform::KeepFolderWritableByOwnerOnly(folder)) return;
    platform::AppendFileOptions options;
    options.mode = 0640;
    options.followLinks = false;
    file.Open(folder + "/" + kFileName, options);  // a failed open leaves the trace silent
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

TraceLog::~TraceLog() = default;

void TraceLog::mvOpen() {
    std::lock_guard guard(lock_);
    if (opened_) return;
    opened_ = true;
    OpenFile(file_);
    mvWriteLocked("**** Opened ****\n");
}

void TraceLog::mvClose() {
    std::lock_guard guard(lock_);
    if (!file_.IsOpen()) return;
    mvWriteLocked("**** Closed ****\n");
    file_.Close();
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
    // Write failures are not reported: the trace must never stop the service.
    if (file_.IsOpen()) file_.Append(bytes);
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
void TraceIfOn(std::wstring_view text) {
    if (IsTraceOn()) Trace(text);
}
void TraceWithoutTime(std::wstring_view text) { dbserver::ProcessTraceLog().mvWriteText(text); }
