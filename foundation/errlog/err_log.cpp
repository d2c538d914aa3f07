/*
 * Appends binary records to a per-user log file and keeps that file readable. mbAppend is the path
 * of every logged error: it settles the names, checks the file once per object, opens it with
 * retries and writes one record, raising an alert when opening or writing fails. The check moves a
 * file that reached the size limit to a backup and cuts off a damaged tail. m_lock guards the path
 * and the application name, and is released before the file is touched; the alert callback is
 * shared by all ErrLog objects under a lock of its own.
 */
#include "foundation/errlog/err_log.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/registry/product.h"
#include "platform/core/casefold.h"
#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "platform/fs/append_file.h"
#include "platform/shell/shell.h"
#include "platform/sync/system_time.h"

namespace {

const wchar_t kDefaultDisplayName[] = L"VELTRANO VLT";
const wchar_t kDamagedEntryText[] = L"The log has been truncated! Damaged entry was detected!";
const size_t kAlertTextLimit = 358;
const size_t kAppNameLimit = 260;

std::mutex gAlertLock;
ErrLogAlert gAlert;

// Shifting the bytes out fixes the file's byte order whatever the machine's order is; GetLE32 is
// the reverse.
void PutLE32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutLE16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
uint32_t GetLE32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void PutUnits(std::string& out, const std::u16string& units) {
    for (char16_t u : units) PutLE16(out, static_cast<uint16_t>(u));
}

std::u16string UnitsOf(LPCWSTR text) { return text == nullptr ? std::u16string() : platform::ToUtf16(text); }

// At most `limit` units, never ending inside a surrogate pair.
std::u16string CutUnits(std::u16string units, size_t limit) {
    if (units.size() <= limit) return units;
    units.resize(limit);
    // A high surrogate in the last place has lost its partner to the cut, so it goes too: a limit
    // of 260 then yields 259 units.
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    return units;
}

std::wstring DisplayName() {
    CString name = GetProductDisplayName(kDefaultDisplayName);
    return std::wstring(static_cast<LPCWSTR>(name), static_cast<size_t>(name.GetLength()));
}

// The display name comes from the registry; as a file name it must stay inside the folder.
std::wstring FileNameOf(std::wstring name) {
    for (wchar_t& c : name) {
        if (c == L'/' || c == L'\\' || c == L'\0') c = L'_';
    }
    return name;
}

ErrLogRecordHeader HeaderNow(HRESULT hr, DWORD kind) {
    ErrLogRecordHeader header;
    GetLocalTime(&header.time);
    header.hr = hr;
    header.kind = kind;
    return header;
}

}  // namespace

bool IsQuietHost(const std::wstring& moduleName) {
    static const wchar_t* const kQuiet[] = {L"w3wp.exe", L"TesmiraDbServer.exe", L"TesmiraWebServer.exe", L"Stowhouse.exe"};
    for (const wchar_t* quiet : kQuiet) {
        // Programs here carry no ".exe"; both spellings name the same host.
        if (platform::EqualsNoCase(moduleName, quiet) || platform::EqualsNoCase(moduleName + L".exe", quiet)) return true;
    }
    return false;
}

ErrLog::ErrLog() = default;
ErrLog::~ErrLog() = default;

void ErrLog::mvSetAlert(ErrLogAlert alert) {
    std::lock_guard<std::mutex> lock(gAlertLock);
    gAlert = std::move(alert);
}

void ErrLog::mvAlert(const std::wstring& text) {
    if (m_quiet) return;
    std::wstring shown = text.substr(0, kAlertTextLimit);
    std::wstring caption = DisplayName();
    ErrLogAlert alert;
    {
        std::lock_guard<std::mutex> lock(gAlertLock);
        // The callback is copied under the lock and called after its release, so it may itself
        // call mvSetAlert without deadlock.
        alert = gAlert;
    }
    if (alert) {
        alert(caption, shown);
    } else {
        std::fprintf(stderr, "%s: %s\n", platform::ToUtf8(caption).c_str(), platform::ToUtf8(shown).c_str());
    }
}

std::wstring ErrLog::moGetLogPath() const {
    // The getter is const and m_lock is not mutable, hence the cast. The caller gets a copy that
    // later changes do not touch.
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(m_lock));
    return m_logPath;
}

std::wstring ErrLog::moGetAppName() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(m_lock));
    return platform::FromUtf16(m_appName);
}

void ErrLog::mvInitNames(LPCWSTR appName) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A given name replaces the current one on every call, even after initialisation; a null one
    // leaves the name of an earlier call in place.
    if (appName != nullptr) m_appName = CutUnits(platform::ToUtf16(appName), kAppNameLimit);
    if (m_initialised.load()) return;
    // A path that is already set is kept.
    if (m_logPath.empty()) {
        wchar_t folder[MAX_PATH];
        std::wstring base;
        if (GetAppDataFolder(folder, MAX_PATH)) {
            base = folder;
        } else {
            // Without a user folder the log goes to the machine's log folder rather than to
            // whatever the current directory happens to be.
            std::string logs = platform::MachineFolder("logs");
            if (!logs.empty()) base = platform::FromUtf8(logs) + L"/";
        }
        m_logPath = base + FileNameOf(DisplayName()) + L".tlg";
    }
    if (appName == nullptr) {
        std::vector<wchar_t> path(4096);
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A path too long for the buffer is cut and reported with the buffer's full size, so that
        // length counts as a failure too.
        if (length == 0 || length >= path.size()) {
            m_appName = platform::ToUtf16(L"(?\?\?-Error getting module name)");
        } else {
            std::wstring module(path.data(), length);
            size_t slash = module.find_last_of(L"/\\");
            if (slash != std::wstring::npos) module.erase(0, slash + 1);
            m_appName = CutUnits(platform::ToUtf16(module), kAppNameLimit);
            if (IsQuietHost(module)) m_quiet = true;
        }
    }
    // Set last, still under m_lock, once both path and name are in place; later calls leave at the
    // check above.
    m_initialised.store(true);
}

// Fills in the header's lengths, builds the whole record in memory and hands it over in a single
// append. The fixed part is 4 bytes of total length, 16 of time and five 4-byte fields, 40 in all;
// the name, source and text follow as UTF-16 units without terminators. A name of 3 units, a null
// source and a text of 2 give lengths 6, 0 and 4, so a total of 50. It takes no lock.
bool ErrLog::mbWriteNamed(ErrLogRecordHeader& header, const std::u16string& appName, LPCWSTR source, LPCWSTR text,
                         errlog::LogFile& file) {
    std::u16string sourceUnits = UnitsOf(source);
    std::u16string textUnits = UnitsOf(text);
    uint64_t a = uint64_t{appName.size()} * 2;
    uint64_t s = uint64_t{sourceUnits.size()} * 2;
    uint64_t t = uint64_t{textUnits.size()} * 2;
    uint64_t total = kErrLogHeaderSize + a + s + t;
    if (total > 0x7FFFFFFF) return false;  // the lengths would run into their marker bit
    header.totalLength = static_cast<DWORD>(total);
    header.appNameLength = static_cast<DWORD>(a);
    header.sourceLength = static_cast<DWORD>(s);
    header.textLength = static_cast<DWORD>(t);

    std::string record;
    record.reserve(static_cast<size_t>(total));
    PutLE32(record, header.totalLength);
    const SYSTEMTIME& st = header.time;
    for (WORD field : {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds}) {
        PutLE16(record, field);
    }
    PutLE32(record, static_cast<uint32_t>(header.hr));
    PutLE32(record, header.kind);
    // The three part lengths carry the top bit as a marker in the file only (6 is stored as
    // 0x80000006); the header keeps the plain values, and a reader must mask the bit off.
    PutLE32(record, header.appNameLength | 0x80000000u);
    PutLE32(record, header.sourceLength | 0x80000000u);
    PutLE32(record, header.textLength | 0x80000000u);
    PutUnits(record, appName);
    PutUnits(record, sourceUnits);
    PutUnits(record, textUnits);
    return file.mbAppend(record);
}

bool ErrLog::mbWriteRecord(ErrLogRecordHeader& header, LPCWSTR source, LPCWSTR text, errlog::LogFile& file) {
    std::u16string appName;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Copied so that m_lock is not held during the file write.
        appName = m_appName;
    }
    return mbWriteNamed(header, appName, source, text, file);
}

bool ErrLog::mbAppend(ErrLogRecordHeader& header, LPCWSTR source, LPCWSTR text, LPCWSTR appName) {
    // The order matters: the names give the path, and the check may rename the file, so both must
    // come before the open.
    mvInitNames(appName);
    mvCheckLogFile();
    std::wstring logPath = moGetLogPath();
    std::string path = platform::ToUtf8(logPath);
    errlog::LogFile file;
    for (int tries = 1;; ++tries) {
        if (file.mbOpen(path)) break;
        // The pause follows each failed try, the last included, so the caller is blocked for about
        // kOpenTries seconds before the alert.
        Sleep(1000);
        if (tries == kOpenTries) {
            mvAlert(L"Can't open log file " + logPath);
            return false;
        }
    }
    if (!mbWriteRecord(header, source, text, file)) {
        file.mvClose();
        mvAlert(L"Can't write to log file " + logPath);
        return false;
    }
    return true;
}

void ErrLog::mvLog(LPCWSTR text, HRESULT hr, LPCWSTR source) {
    ErrLogRecordHeader header = HeaderNow(hr, kErrLogKindError);
    mbAppend(header, source, text);
}

void ErrLog::mvCheckLogFile() {
    // The flag is set before the work starts, because the note below goes through mbAppend and
    // comes back here; it then returns at once instead of recursing.
    if (m_checked.exchange(true)) return;
    std::wstring logPath = moGetLogPath();
    std::string path = platform::ToUtf8(logPath);
    uint64_t size = 0;
    // A missing or unreadable file and one below the limit both end here, without the tail check.
    if (platform::GetFileSizeOf(path, &size) != ERROR_SUCCESS || size < kErrLogSizeLimit) return;

    SYSTEMTIME now;
    GetLocalTime(&now);
    std::wstring base = logPath;
    size_t dot = base.find_last_of(L'.');
    size_t slash = base.find_last_of(L'/');
    // Only a dot after the last slash starts an extension: "/x.d/name.tlg" becomes "/x.d/name",
    // while "/x.d/name" stays whole.
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) base.erase(dot);
    base += platform::WFormat(L"(Backup %04d-%02d-%02d %02d.%02d)", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
    // A second backup within the same minute gets a name of its own instead of replacing the first.
    std::wstring backup;
    for (int n = 1; n <= 100; ++n) {
        std::wstring candidate = n == 1 ? base + L".tlg" : base + platform::WFormat(L"(%d)", n) + L".tlg";
        DWORD moved = platform::RenameNoReplace(path, platform::ToUtf8(candidate));
        if (moved == ERROR_SUCCESS) {
            backup = candidate;
            break;
        }
        // Only a taken name is worth another candidate ("(2)", "(3)" and so on); after any other
        // error the log stays where it is and no note is written.
        if (moved != ERROR_FILE_EXISTS) break;
    }
    if (!backup.empty()) {
        ErrLogRecordHeader note = HeaderNow(S_OK, kErrLogKindNote);
        std::wstring text = L"The log has been truncated! File backed up at: \n" + backup;
        mbAppend(note, L"", text.c_str());
    }
    errlog::LogFile file;
    // Checks what now stands at the path: the file begun after the rename, or the old one if it
    // could not be moved.
    if (file.mbOpen(path)) mbCutDamagedTail(file);
}

// Walks from record to record by their total lengths and cuts the file at the first one that does
// not add up. In a file of 130 bytes with records of 50 and 60, the walk stops at 110, since the
// 20 bytes left cannot hold a header, and the file is cut to 110. Whatever follows a bad record
// goes with it, as its start can be found only through the lengths before it.
bool ErrLog::mbCutDamagedTail(errlog::LogFile& file) {
    uint64_t size = 0;
    if (!file.mbGetSize(&size)) return false;
    uint64_t at = 0;
    while (size - at >= kErrLogHeaderSize) {
        unsigned char fixed[kErrLogHeaderSize];
        // A failed read says nothing about the record, so the file is left uncut.
        if (file.miReadAt(at, fixed, sizeof(fixed)) != static_cast<int64_t>(sizeof(fixed))) return false;
        uint64_t total = GetLE32(fixed);
        // The offsets 28, 32 and 36 are the name, source and text lengths as mbWriteNamed lays
        // them out. The sum is 64 bits wide, so damaged lengths cannot wrap it.
        uint64_t parts = uint64_t{GetLE32(fixed + 28) & 0x7FFFFFFFu} + (GetLE32(fixed + 32) & 0x7FFFFFFFu) +
                         (GetLE32(fixed + 36) & 0x7FFFFFFFu);
        // A matching total is at least the header size, so the walk always advances, and it never
        // exceeds the bytes left, so size - at cannot go below zero.
        if (total != kErrLogHeaderSize + parts || total > size - at) break;
        at += total;
    }
    if (at == size) return true;
    if (!file.mbTruncate(at)) return false;
    ErrLogRecordHeader damaged = HeaderNow(E_UNEXPECTED, kErrLogKindError);
    // Written straight to the open file with an empty application name, so the note lands right
    // after the last good record.
    return mbWriteNamed(damaged, std::u16string(), nullptr, kDamagedEntryText, file);
}

ErrLog& ModuleErrLog() {
    // Built at the first call, which the language makes safe when several threads arrive together.
    static ErrLog log;
    return log;
}
