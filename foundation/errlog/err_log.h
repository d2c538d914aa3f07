#pragma once
// The binary application log "<product display name>.tlg" in the user's data folder (see
// GetAppDataFolder), appended record by record. Each record carries the local time, an
// HRESULT, a kind, the writing application's name, a source and a text:
//
//   offset  bytes  field
//   0       4      total length = 40 + a + s + t
//   4       16     local time, SYSTEMTIME (eight 16-bit fields)
//   20      4      HRESULT
//   24      4      kind: 0x2000 error entry, 0 note or step line
//   28      4      a | 0x80000000, a = byte length of the application name
//   32      4      s | 0x80000000, s = byte length of the source
//   36      4      t | 0x80000000, t = byte length of the text
//   40 ...         application name, source, text, UTF-16LE, no terminators
//
// All integers are little-endian, without padding. A record goes to the file whole or not at
// all: writers in other threads and processes are kept apart by an exclusive hold on the file,
// and one that finds it held tries again, 20 times one second apart. No failure reaches the
// writer: a record that cannot be written is dropped after an alert (none when the log is
// quiet, as it is inside the service and a few other hosts).
//
// At the first append of a program module a log of 0x60000000 bytes or more is moved to a
// dated backup ("<name>(Backup YYYY-MM-DD HH.MM).tlg", never over an existing file) with a note
// at the start of the new log, and a damaged tail is cut off and marked by one error record.
//
// There is one object per program module (ModuleErrLog). Any thread may write.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/errlog/log_file.h"
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

inline constexpr DWORD kErrLogKindError = 0x2000;
inline constexpr DWORD kErrLogKindNote = 0;
inline constexpr uint64_t kErrLogSizeLimit = 0x60000000;
inline constexpr DWORD kErrLogHeaderSize = 40;

// A record's fixed part as it is kept in memory: the lengths are plain byte counts (bit 31 is
// set only in the file).
struct ErrLogRecordHeader {
    DWORD totalLength = 0;
    SYSTEMTIME time{};
    HRESULT hr = S_OK;
    DWORD kind = kErrLogKindNote;
    DWORD appNameLength = 0;
    DWORD sourceLength = 0;
    DWORD textLength = 0;
};

// Shows a failure of the log to the user: caption and text. Replaceable for tests.
using ErrLogAlert = std::function<void(const std::wstring& caption, const std::wstring& text)>;

class ErrLog {
public:
    static constexpr int kNameCapacity = 261;  // characters, terminator included
    static constexpr int kOpenTries = 20;

    ErrLog();
    virtual ~ErrLog();
    ErrLog(const ErrLog&) = delete;
    ErrLog& operator=(const ErrLog&) = delete;

    // One error entry: now, `hr`, kind 0x2000, the stored application name, `source`, `text`.
    // Null texts count as empty.
    void mvLog(LPCWSTR text, HRESULT hr, LPCWSTR source);
    // The general write. `header` has the time, HRESULT and kind filled in; the lengths are
    // filled in here. A given `appName` replaces the stored one. True when the record was written.
    bool mbAppend(ErrLogRecordHeader& header, LPCWSTR source, LPCWSTR text, LPCWSTR appName = nullptr);
    // Writes one record with the stored application name to the open `file`: fills in the
    // lengths, writes the record in one piece; true when all of it was written.
    bool mbWriteRecord(ErrLogRecordHeader& header, LPCWSTR source, LPCWSTR text, errlog::LogFile& file);

    // The names: a given application name replaces the stored one (at most 260 characters);
    // the first call also sets the log path and, without a given name, takes the program's
    // file name and makes the log quiet for the hosts that show no alerts.
    void mvInitNames(LPCWSTR appName);
    // The size limit's backup and the cut of a damaged tail; runs once per object.
    void mvCheckLogFile();

    std::wstring moGetLogPath() const;
    std::wstring moGetAppName() const;
    bool mbIsQuiet() const { return m_quiet; }

    // Replaces the alert (by default a line on standard error, since there is no desktop to
    // show a box on); an empty one puts the default back.
    static void mvSetAlert(ErrLogAlert alert);

private:
    bool mbWriteNamed(ErrLogRecordHeader& header, const std::u16string& appName, LPCWSTR source, LPCWSTR text,
                      errlog::LogFile& file);
    // Walks the records of the held file from the start and cuts it after the last intact one,
    // adding the damaged-entry record. False when it cannot be read.
    bool mbCutDamagedTail(errlog::LogFile& file);
    void mvAlert(const std::wstring& text);

    std::atomic<bool> m_quiet{false};
    std::u16string m_appName;  // UTF-16 units, at most 260
    std::wstring m_logPath;
    std::mutex m_lock;  // guards the names
    std::atomic<bool> m_initialised{false};
    std::atomic<bool> m_checked{false};
};

// Whether a program of this file name shows no alerts for the log (the service and the other
// hosts that run without a user), compared without regard to case, with or without ".exe".
bool IsQuietHost(const std::wstring& moduleName);

// The log object of this program module.
ErrLog& ModuleErrLog();

// The per-user data folder of the log, with a trailing '/': the local application-data folder
// (else the roaming one, else the environment variable APPDATA), then "VELTRANO/VELTRANO VLT/",
// made when missing. TRUE with the folder in `buffer` (`size` characters); FALSE with an empty
// buffer when no folder can be had or it does not fit.
BOOL GetAppDataFolder(LPWSTR buffer, DWORD size);
