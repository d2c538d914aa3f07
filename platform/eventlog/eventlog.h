#pragma once
// The event log: sources register by name and report events, which are appended as one JSON
// line each to eventlog/Application.jsonl under the machine root and also sent to syslog
// with the source name as ident. A line is
//   {"time":"2024-05-01T10:34:56.789Z","source":"...","type":"Information","id":0,"text":"..."}
// with the time in UTC and the text as UTF-8 (JSON-escaped). Lines of concurrent writers,
// threads or processes, never mix: each is written by one append under a file lock.
//
// The log is bounded like the platform's own: when a line would take the file past its
// maximum size (EventLogMaxSize), the oldest lines go: the file is replaced (temporary file,
// sync, rename) by its newest whole lines that fit in three quarters of the maximum, followed
// by the new line, which is never lost (a line larger than that share is kept alone). Writers
// of every process take one lock file (Application.lock beside the log) before they open the
// log, so a rotation never races an append.
//
// Every call may be made from any thread. Failures set the thread's last error.
#include <cstdint>
#include <string>

#include "platform/core/wintypes.h"

using PSID = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// A handle for reporting events of `sourceName`. Only the local machine is served: a server
// name other than null or empty fails with ERROR_INVALID_PARAMETER, as does a null or empty
// source name. The source need not be registered in the registry (Windows behaves alike).
HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName);

// Writes one event. The text is the insertion strings joined by line breaks; the category,
// the user and the raw data are accepted and not recorded. Fails with ERROR_INVALID_HANDLE
// for a handle that RegisterEventSourceW did not give or that was deregistered, with
// ERROR_INVALID_PARAMETER for an unknown type or a missing string, and with the mapped
// system error when the line cannot be appended (syslog has no failure of its own).
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

// Ends the handle. FALSE with ERROR_INVALID_HANDLE for a handle that is not live.
BOOL DeregisterEventSource(HANDLE eventLog);

namespace platform {

// The path of the log file under the current machine root (the folder is not created).
std::string EventLogPath();

// The key whose DWORD value "MaxSize" (bytes) bounds the log, as the platform names it.
inline constexpr wchar_t kEventLogKeyPath[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr uint64_t kDefaultEventLogMaxSize = 20u << 20;  // when the value is missing or unreadable
inline constexpr uint64_t kMinEventLogMaxSize = 64u << 10;      // a smaller value counts as this
inline constexpr uint64_t kMaxEventLogMaxSize = 1u << 30;       // a larger value counts as this
// A rotation keeps (divisor - 1) / divisor of the maximum, so that it happens once per quarter.
inline constexpr uint64_t kEventLogKeptDivisor = 4;

// The maximum size of the log now, read from the registry at every call.
uint64_t EventLogMaxSize();

}  // namespace platform
