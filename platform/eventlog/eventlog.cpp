#include "platform/eventlog/eventlog.h"

#include <ctime>
#include <mutex>
#include <set>
#include <vector>
#include <syslog.h>

#include "platform/core/last_error.h"
#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/core/atomic_file.h"
#include "platform/fs/append_file.h"
#include "platform/fs/folder_names.h"
#include "platform/fs/new_files.h"
#include "platform/registry/registry_api.h"

namespace {

// Owned by the live set's protocol: whoever erases the pointer from the set deletes the object.
struct EventSource {
    std::wstring name;
};

// Handles are checked against the live set so that a stale or foreign pointer fails
// cleanly instead of being dereferenced.
std::mutex& SourcesLock() {
    // Allocated once and never freed, so the lock still exists for code that runs while static
    // objects are destroyed at exit.
    static auto* lock = new std::mutex;
    return *lock;
}
// Callers hold SourcesLock for as long as they use the set or a source found in it.
std::set<EventSource*>& LiveSources() {
    static auto* sources = new std::set<EventSource*>;
    return *sources;
}

// openlog() keeps its ident for the process; each event names its own source, so the
// open-write-close triple runs under one lock.
std::mutex& SyslogLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Doubles as the validity check for ReportEventW: null means an unknown type. Types are single
// values, not a mask, so 0x0003 is refused.
const char* TypeWord(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS: return "Success";
        case EVENTLOG_ERROR_TYPE: return "Error";
        case EVENTLOG_WARNING_TYPE: return "Warning";
        case EVENTLOG_INFORMATION_TYPE: return "Information";
        case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
        case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
        default: return nullptr;
    }
}

// The default covers success, information and audit success; ReportEventW has refused unknown
// types before it gets here.
int SyslogPriority(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return LOG_ERR;
        case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
        case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
        default: return LOG_INFO;
    }
}

void AppendJsonString(std::string& out, const std::string& utf8) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string UtcTimeText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[64];
    // tm counts years from 1900 and months from 0, hence the additions. Nanoseconds are cut, not
    // rounded, to milliseconds: 789654321 gives 789.
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

// Every writer of every process takes this lock before it opens the log, so that a rotation
// (which puts a new file in the log's place) never meets a writer holding the old one.
constexpr char kLockName[] = "/Application.lock";
constexpr char kLogName[] = "/Application.jsonl";

// What a process killed during a rotation leaves: the temporary file of the atomic write.
void RemoveRotationLeftovers(const std::string& folder) {
    std::vector<std::wstring> names;
    if (platform::ListRegularFiles(platform::FromUtf8(folder), names) != ERROR_SUCCESS) return;
    for (const std::wstring& name : names)
        if (platform::IsAtomicWriteTempName(platform::ToUtf8(name))) platform::RemoveFile(folder + "/" + platform::ToUtf8(name));
}

// Replaces the log by its newest whole lines, as many as fit in the kept share of `maxSize`
// together with `line`, followed by `line` (alone when it is larger than that share).
DWORD Rotate(const std::string& folder, platform::AppendFile& log, uint64_t size, uint64_t maxSize,
             const std::string& line) {
    const uint64_t share = maxSize / platform::kEventLogKeptDivisor * (platform::kEventLogKeptDivisor - 1);
    const uint64_t room = share > line.size() ? share - line.size() : 0;
    const uint64_t start = size > room ? size - room : 0;
    std::string kept(static_cast<size_t>(size - start), '\0');
    size_t read = 0;
    if (DWORD error = log.ReadAt(start, kept.data(), kept.size(), &read)) return error;
    kept.resize(read);
    // A cut line at the front goes; so does a last line that a crashed writer left unended.
    if (start > 0) {
        const size_t end = kept.find('\n');
        kept.erase(0, end == std::string::npos ? kept.size() : end + 1);
    }
    const size_t last = kept.rfind('\n');
    kept.resize(last == std::string::npos ? 0 : last + 1);
    kept += line;
    RemoveRotationLeftovers(folder);
    return platform::WriteFileAtomically(folder + kLogName, kept, 0640);
}

// Appends the whole line under the writers' lock and an exclusive hold of the log, so readers
// and other writers never see half a line, first making room when the line would take the log
// past its maximum size. Returns ERROR_SUCCESS or the Win32 code of the failure.
DWORD AppendLine(const std::string& line) {
    std::string folder = platform::MachineFolder("eventlog");
    if (folder.empty()) return ERROR_FILE_NOT_FOUND;
    platform::AppendFileOptions options;
    options.hold = platform::AppendHold::kWait;
    options.mode = 0640;
    options.followLinks = false;
    platform::AppendFile lock;
    if (DWORD error = lock.Open(folder + kLockName, options)) return error;
    options.readable = true;
    platform::AppendFile file;
    if (DWORD error = file.Open(folder + kLogName, options)) return error;
    uint64_t size = 0;
    if (DWORD error = file.GetSize(&size)) return error;
    const uint64_t maxSize = platform::EventLogMaxSize();
    if (size + line.size() > maxSize && Rotate(folder, file, size, maxSize, line) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    // Not rotated (a short log, or a rotation that failed): the newest event is kept all the same.
    return file.Append(line);
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName) {
    if ((uncServerName && *uncServerName) || !sourceName || !*sourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* source = new EventSource{sourceName};
    std::lock_guard guard(SourcesLock());
    LiveSources().insert(source);
    return source;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD /*category*/, DWORD eventId, PSID /*userSid*/,
                  WORD numStrings, DWORD /*dataSize*/, LPCWSTR* strings, LPVOID /*rawData*/) {
    std::wstring sourceName;
    {
        std::lock_guard guard(SourcesLock());
        auto* source = static_cast<EventSource*>(eventLog);
        // Looks up the pointer's value only; nothing is read through it until it is known to be
        // live.
        if (!LiveSources().count(source)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The copy lets the lock go before the slow output, and another thread may then deregister
        // the source without harm.
        sourceName = source->name;
    }
    // Type and strings are checked before anything is written, so a refused event leaves no trace
    // in either log.
    const char* typeWord = TypeWord(type);
    if (!typeWord || (numStrings > 0 && !strings)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring text;
    for (WORD i = 0; i < numStrings; ++i) {
        if (!strings[i]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (i > 0) text += L'\n';
        text += strings[i];
    }
    std::string source8 = platform::ToUtf8(sourceName);
    std::string text8 = platform::ToUtf8(text);

    std::string line = "{\"time\":\"" + UtcTimeText() + "\",\"source\":";
    AppendJsonString(line, source8);
    line += ",\"type\":\"";
    line += typeWord;
    line += "\",\"id\":" + std::to_string(eventId) + ",\"text\":";
    AppendJsonString(line, text8);
    line += "}\n";

    {
        std::lock_guard guard(SyslogLock());
        // openlog may keep the pointer rather than the text, so source8 has to live until
        // closelog.
        openlog(source8.c_str(), LOG_PID, LOG_DAEMON);
        // The text goes in as an argument, never as the format, so a percent sign in it prints as
        // itself.
        syslog(SyslogPriority(type), "%s", text8.c_str());
        closelog();
    }
    // Syslog has been called by now, so after a FALSE from here a retry sends the event there a
    // second time.
    if (DWORD error = AppendLine(line)) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    auto* source = static_cast<EventSource*>(eventLog);
    {
        std::lock_guard guard(SourcesLock());
        // Erasing under the lock lets just one of several concurrent calls succeed, so the source
        // is deleted once.
        if (!LiveSources().erase(source)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete source;
    return TRUE;
}

namespace platform {

std::string EventLogPath() { return MachineRoot() + "/eventlog" + kLogName; }

uint64_t EventLogMaxSize() {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kEventLogKeyPath, L"MaxSize", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return kDefaultEventLogMaxSize;
    return value < kMinEventLogMaxSize ? kMinEventLogMaxSize
                                       : value > kMaxEventLogMaxSize ? kMaxEventLogMaxSize : value;
}

}  // namespace platform
