#include "dbserver/mailcache/mail_cache.h"

#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "dbserver/mailcache/mail_body_file.h"
#include "foundation/paths/path.h"
#include "foundation/paths/settings_light.h"
#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "foundation/util/com_errors.h"
#include "platform/core/atomic_file.h"
#include "platform/core/wformat.h"
#include "platform/fs/files.h"
#include "platform/sync/clock.h"

namespace {

constexpr int kUserDataFolder = 3;
constexpr wchar_t kCacheFolder[] = L"MailCache";
constexpr wchar_t kBodyPrefix[] = L"MC";
constexpr wchar_t kBodyExtension[] = L"TMP";

constexpr wchar_t kFilename[] = L"Filename";
constexpr wchar_t kEmail[] = L"Email";
constexpr wchar_t kRetries[] = L"Retries";
constexpr wchar_t kRetryWait[] = L"Retry Wait";
constexpr wchar_t kLastRun[] = L"Last Run";
constexpr wchar_t kSubject[] = L"Subject";

constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;

// One key name below the cache. A '\' would reach into another database's or entry's keys,
// and an empty name would address the key above.
bool IsPlainKeyName(const wchar_t* name) {
    return name && *name && std::wstring_view(name).find(L'\\') == std::wstring_view::npos;
}

// HKCU\<product>\MailCache\<database>; made (with every key above it) only when `create`.
bool OpenDatabaseKey(Registry& key, const wchar_t* database, REGSAM access, bool create) {
    if (!IsPlainKeyName(database)) return false;
    std::wstring path = std::wstring(kProductKeyPath) + L'\\' + kCacheFolder + L'\\' + database;
    return key.mbOpen(HKEY_CURRENT_USER, path.c_str(), access, create ? 1 : 0);
}

bool KeyExists(HKEY parent, const wchar_t* name) {
    Registry probe;
    return probe.mbOpen(parent, name, KEY_QUERY_VALUE, 0) || probe.lastResult != ERROR_FILE_NOT_FOUND;
}

bool WriteDword(Registry& key, const wchar_t* name, DWORD value) {
    const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    key.lastResult = RegSetValueExW(key.key, name, 0, REG_DWORD, bytes, sizeof bytes);
    return key.lastResult == ERROR_SUCCESS;
}

// The wall clock in whole seconds since 1970-01-01 UTC.
int64_t NowSeconds() {
    constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
    constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
    const auto wall = static_cast<int64_t>(platform::CurrentClock().WallTime());
    return (wall - kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond;
}

// "Last Run" as its writer leaves it: decimal digits, an optional leading '-'. Anything else
// (or a value beyond 64 bits) counts as no time at all.
bool ParseSeconds(const CString& text, int64_t& seconds) {
    std::wstring_view digits(text.GetString(), static_cast<size_t>(text.GetLength()));
    const bool negative = !digits.empty() && digits.front() == L'-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty()) return false;
    uint64_t value = 0;
    for (wchar_t ch : digits) {
        if (ch < L'0' || ch > L'9') return false;
        if (value > (uint64_t(std::numeric_limits<int64_t>::max()) - (ch - L'0')) / 10) return false;
        value = value * 10 + uint64_t(ch - L'0');
    }
    seconds = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
}

// A journal entry's "Last Run": its mail has not been tried yet.
constexpr int64_t kNeverTried = 0;

// Due when the whole minutes since the last store reach the wait. A last store in the future
// means the wall clock went back since; waiting for the clock to catch up could take any
// time, so such an entry is due now (one early try, after which the store renews the time).
// A mail that was never tried has no wait to serve.
bool IsDue(int64_t now, int64_t lastRun, DWORD retryWaitMinutes) {
    if (lastRun == kNeverTried || lastRun > now) return true;
    const uint64_t elapsed = uint64_t(now) - uint64_t(lastRun);  // exact even across the sign
    return elapsed / 60 >= retryWaitMinutes;
}

// The retry count an entry keeps after the try just made.
DWORD RetriesAfterTry(uint32_t retries) {
    const int64_t left = int64_t(retries) - 1;
    return static_cast<DWORD>(left < 0 ? 0 : left > int64_t(UINT32_MAX) ? UINT32_MAX : left);
}

// The body of a loaded entry; false when the file exists but cannot be read whole, which
// leaves the entry for a later load rather than send it without its text.
bool ReadBody(const CString& filename, CString& body) {
    std::string bytes;
    switch (platform::ReadWholeFile(platform::NarrowPath(filename.GetString()), dbserver::kMaxMailBodyFileBytes,
                                    &bytes)) {
    case ERROR_SUCCESS:
        body = dbserver::DecodeMailBody(bytes);
        return true;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        body.Empty();
        return true;
    default:
        return false;
    }
}

// The cache folder of the per-user data folder, made when missing; "" when there is none.
std::wstring CacheFolder() {
    SettingsLight settings;
    CString dataFolder = settings.moGetLocation(kUserDataFolder);
    if (dataFolder.IsEmpty()) return {};
    Path folder((dataFolder + kCacheFolder).GetString());
    if (!folder.mbCanEnter()) folder.mbCreateDirectories();
    if (!folder.mbCanEnter()) return {};
    return folder.text().GetString();
}

// Writes a new entry's values below `entry`, "Last Run" last: an entry cut short by a crash
// lacks it and is never loaded.
bool WriteNewEntry(Registry& entry, const std::wstring& bodyFile, const NotificationMail& mail, DWORD retries,
                   int64_t lastRun) {
    return entry.mbWriteString(kFilename, bodyFile.c_str()) && entry.mbWriteString(kEmail, mail.recipients) &&
           WriteDword(entry, kRetries, retries) && WriteDword(entry, kRetryWait, mail.retryWait) &&
           entry.mbWriteString(kSubject, mail.subject) &&
           entry.mbWriteString(kLastRun, std::to_wstring(lastRun).c_str());
}

// A new entry and body file for `mail` with these "Retries" and "Last Run"; the entry's name,
// or "" when nothing was stored.
std::wstring StoreNew(const wchar_t* database, const NotificationMail& mail, DWORD retries, int64_t lastRun) {
    Registry db;
    if (!OpenDatabaseKey(db, database, kReadWrite, true)) return {};
    const std::wstring folder = CacheFolder();
    if (folder.empty()) return {};
    const std::string bytes = dbserver::EncodeMailBody(std::wstring_view(mail.body.GetString(),
                                                                         static_cast<size_t>(mail.body.GetLength())));
    if (bytes.size() > dbserver::kMaxMailBodyFileBytes) return {};

    // The first counter whose name is free as a body file and as an entry: a file without an
    // entry (a store cut short) and an entry without a file (a body deleted by hand) each
    // keep their name.
    for (uint64_t counter = 0; counter <= UINT32_MAX; ++counter) {
        const std::wstring title = platform::WFormat(L"%s%x", kBodyPrefix, static_cast<uint32_t>(counter));
        const std::wstring bodyFile = folder + L'/' + title + L'.' + kBodyExtension;
        if (_waccess(bodyFile.c_str(), 0) == 0 || KeyExists(db.key, title.c_str())) continue;

        const std::string bodyPath = platform::NarrowPath(bodyFile);
        const DWORD created = platform::CreateFileExclusive(bodyPath, bytes);
        if (created == ERROR_FILE_EXISTS) continue;
        if (created != ERROR_SUCCESS) return {};

        Registry entry;
        DWORD disposition = 0;
        entry.lastResult = RegCreateKeyExW(db.key, title.c_str(), 0, L"", REG_OPTION_NON_VOLATILE, kReadWrite,
                                           nullptr, &entry.key, &disposition);
        if (entry.lastResult == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY) {
            // Made since the check above: the name belongs to that entry; the body is ours.
            platform::RemoveFileDurably(bodyPath);
            continue;
        }
        if (entry.lastResult != ERROR_SUCCESS) {
            platform::RemoveFileDurably(bodyPath);
            return {};
        }
        if (!WriteNewEntry(entry, bodyFile, mail, retries, lastRun)) {
            // An entry without its values would never load; take it and its body back.
            RegCloseKey(entry.key);
            entry.key = nullptr;
            RegDeleteTreeW(db.key, title.c_str());
            platform::RemoveFileDurably(bodyPath);
            return {};
        }
        return title;
    }
    return {};
}

void StoreUpdate(const wchar_t* database, const NotificationMail& mail, int64_t now) {
    Registry db, entry;
    if (!OpenDatabaseKey(db, database, KEY_READ, false) || !IsPlainKeyName(mail.cacheKey)) return;
    if (!entry.mbOpen(db.key, mail.cacheKey, KEY_QUERY_VALUE | KEY_SET_VALUE, 0)) return;
    if (!entry.mbWriteString(kLastRun, std::to_wstring(now).c_str())) return;
    WriteDword(entry, kRetries, RetriesAfterTry(mail.retries));
}

void LoadEntry(HKEY db, const CString& name, int64_t now, std::vector<NotificationMail>& batch) {
    Registry entry;
    if (!entry.mbOpen(db, name, KEY_READ, 0)) return;
    NotificationMail mail;
    mail.cacheKey = name;
    CString lastRunText, filename;
    int64_t lastRun = 0;
    if (!entry.mbReadString(kLastRun, lastRunText) || !ParseSeconds(lastRunText, lastRun)) return;
    DWORD retryWait = 0;
    entry.mbReadDword(kRetryWait, retryWait);
    if (!IsDue(now, lastRun, retryWait)) return;
    mail.retryWait = retryWait;
    entry.mbReadString(kSubject, mail.subject);
    if (!entry.mbReadString(kEmail, mail.recipients)) return;
    if (!entry.mbReadString(kFilename, filename) || filename.IsEmpty()) return;
    DWORD retries = 0;
    entry.mbReadDword(kRetries, retries);
    mail.retries = retries;
    if (!ReadBody(filename, mail.body)) return;
    batch.push_back(std::move(mail));
}

}  // namespace

void MailCache::mvStore(const wchar_t* database, const NotificationMail& mail) {
    try {
        const int64_t now = NowSeconds();
        if (mail.cacheKey.IsEmpty())
            StoreNew(database, mail, RetriesAfterTry(mail.retries), now);
        else
            StoreUpdate(database, mail, now);
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvStore");
    }
}

void MailCache::mvJournal(const wchar_t* database, NotificationMail& mail) {
    if (!mail.cacheKey.IsEmpty()) return;
    try {
        const std::wstring name = StoreNew(database, mail, static_cast<DWORD>(mail.retries), kNeverTried);
        if (!name.empty()) mail.cacheKey = name.c_str();
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvJournal");
    }
}

void MailCache::mvLoadDue(const wchar_t* database, std::vector<NotificationMail>& batch) {
    try {
        Registry db;
        if (!OpenDatabaseKey(db, database, KEY_READ, false)) return;
        const int64_t now = NowSeconds();
        for (int i = 0; i < db.miSubKeyCount(); ++i) {
            CString name;
            if (db.mbEnumSubKey(static_cast<DWORD>(i), &name)) LoadEntry(db.key, name, now, batch);
        }
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvLoadDue");
    }
}

void MailCache::mvRemove(const wchar_t* database, const NotificationMail& mail) {
    try {
        Registry db;
        if (!OpenDatabaseKey(db, database, kReadWrite, false) || !IsPlainKeyName(mail.cacheKey)) return;
        CString filename;
        {
            Registry entry;
            if (!entry.mbOpen(db.key, mail.cacheKey, KEY_READ, 0)) return;
            entry.mbReadString(kFilename, filename);
        }
        // The entry goes first: once it is gone the mail cannot be loaded and sent again,
        // whatever happens to the file.
        if (RegDeleteTreeW(db.key, mail.cacheKey) != ERROR_SUCCESS) return;
        if (!filename.IsEmpty())
            platform::RemoveFileDurably(platform::NarrowPath(Path::moNormalize(filename).GetString()));
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvRemove");
    }
}
