#pragma once
// The service's optional trace file, DbServerLog.txt in the machine root's log folder: plain
// text lines about what the main mail thread and the database operations do, written while
// the trace is on (the mail-service value Log is non-zero).
//
// The file is opened at most once per process, on the first OpenTraceLog; an open that
// fails is not tried again and the trace then writes nothing (no report: the service goes
// on). Opening appends "**** Opened ****", closing at process exit "**** Closed ****", so
// the file holds one such section per process that switched the trace on. Switching the
// trace off leaves the file open; switching it on again appends to it.
//
// The file is never reached through a symbolic link and only in a folder that the service
// user owns and that no one else may write (the folder is made so; group and other write
// bits found on it are removed; a folder of another owner is refused). Text is written as
// UTF-8 (ASCII text stays one byte per character).
//
// Threads: every call may come from any thread. Each line (time prefix, text) is written
// whole with one write under one lock, so lines of different threads never mix.
//
// Writers must never pass the SQL password or any other secret: the trace is readable by
// the service's administrators and is kept across runs.
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fs/append_file.h"

namespace dbserver {

class TraceLog {
public:
    TraceLog() = default;
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Opens the file the first time it is called (see above).
    void mvOpen();
    // Writes "**** Closed ****" when the file is open and closes it; later writes do nothing.
    void mvClose();

    void mvSetOn(bool on);
    bool mbIsOn() const;

    // While the trace is on: the local time as "YYYY-MM-DD hh:mm:ss: " and the text.
    void mvWriteLine(std::wstring_view text);
    // While the trace is on: the text alone.
    void mvWriteText(std::wstring_view text);

private:
    void mvWriteLocked(const std::string& bytes);

    mutable std::mutex lock_;
    bool on_ = false;
    bool opened_ = false;
    platform::AppendFile file_;
};

// The process's trace, closed at process exit.
TraceLog& ProcessTraceLog();

// The path of the trace file under the current machine root.
std::string TraceLogPath();

}  // namespace dbserver

// The process's trace through the names its writers use.
void OpenTraceLog();
void CloseTraceLog();
void SetTraceOn(bool on);
bool IsTraceOn();
void Trace(std::wstring_view text);              // with the time prefix
void TraceIfOn(std::wstring_view text);          // Trace, while the trace is on
void TraceWithoutTime(std::wstring_view text);
