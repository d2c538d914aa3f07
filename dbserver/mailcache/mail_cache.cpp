#include "dbserver/mailcache/mail_cache.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <cwctype>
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
#include "platform/fs/folder_names.h"
#include "platform/fs/new_files.h"
#include "platform/registry/registry_api.h"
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

// The keys of every vault database below MailCache, opened for reading: a body file's name
// must be free as an entry of each of them, since all their bodies share one folder.
class VaultKeys {
public:
    // False when the cache key cannot be listed; `missing`, when given, then tells whether
    // the cache key is not there at all.
    bool mbOpen(bool* missing = nullptr) {
        Registry cache;
        const std::wstring path = std::wstring(kProductKeyPath) + L'\\' + kCacheFolder;
        if (!cache.mbOpen(HKEY_CURRENT_USER, path.c_str(), KEY_READ, 0)) {
            if (missing) *missing = cache.lastResult == ERROR_FILE_NOT_FOUND;
            return false;
        }
        for (DWORD i = 0;; ++i) {
            CString name;
            if (!cache.mbEnumSubKey(i, &name)) {
                if (cache.lastResult != ERROR_NO_MORE_ITEMS) return false;
                break;
            }
            auto& key = keys_.emplace_back(std::make_unique<Registry>());
            if (!key->mbOpen(cache.key, name, KEY_READ, 0)) return false;
        }
        return true;
    }
    // ERROR_SUCCESS when some vault has the entry, ERROR_FILE_NOT_FOUND when none has, or the
    // failure that kept the question open.
    LONG mlFind(const wchar_t* title) const {
        for (const auto& key : keys_) {
            HKEY entry = nullptr;
            const LONG rc = RegOpenKeyExW(key->key, title, 0, KEY_QUERY_VALUE, &entry);
            if (rc == ERROR_SUCCESS) RegCloseKey(entry);
            if (rc != ERROR_FILE_NOT_FOUND) return rc;
        }
        return ERROR_FILE_NOT_FOUND;
    }

    const std::vector<std::unique_ptr<Registry>>& keys() const { return keys_; }

private:
    std::vector<std::unique_ptr<Registry>> keys_;
};

// How many taken names a search passes before it gives up: far more than a cache holds.
constexpr uint32_t kMaxNameProbes = 1u << 20;

// Where the next name search of a folder starts: one after the last name given there, so that
// finding a free name takes constant time however many entries the cache holds. It only
// speeds the search up; every name is still checked against the folder and every vault.
uint32_t& SearchStart(const std::wstring& folder) {
    static std::map<std::wstring, uint32_t> next;
    return next[folder];
}

// A name "MC<counter>" free as a body file of `folder` and as an entry of every vault, with
// its file created holding `bytes`; "" when none could be had (a failure other than "not
// found" while checking, or kMaxNameProbes names taken in a row).
std::wstring CreateBody(const std::wstring& folder, const VaultKeys& vaults, platform::NewFiles& files,
                        const std::string& bytes) {
    uint32_t& counter = SearchStart(folder);
    for (uint32_t probe = 0; probe < kMaxNameProbes; ++probe, ++counter) {
        const std::wstring title = platform::WFormat(L"%s%x", kBodyPrefix, counter);
        const std::string path = platform::NarrowPath(folder + L'/' + title + L'.' + kBodyExtension);
        const DWORD file = platform::PathExists(path);
        if (file == ERROR_SUCCESS) continue;
        if (file != ERROR_FILE_NOT_FOUND) return {};
        const LONG key = vaults.mlFind(title.c_str());
        if (key == ERROR_SUCCESS) continue;
        if (key != ERROR_FILE_NOT_FOUND) return {};
        const DWORD created = files.Create(path, bytes);
        if (created == ERROR_FILE_EXISTS) continue;
        if (created != ERROR_SUCCESS) return {};
        ++counter;
        return title;
    }
    return {};
}

// New entries and body files for `mails` in one durable step: every body file is written,
// then all of them are synced, then all entries are made in one registry transaction and
// flushed. Each entry gets the mail's retry count less `retriesUsed` (never below 0) and
// `lastRun`. The entries' names, in the order of `mails`; "" for a mail whose body is too
// large to keep. Empty when nothing was stored: then no entry and no new body file is left.
std::vector<std::wstring> StoreNew(const wchar_t* database, const std::vector<const NotificationMail*>& mails,
                                   uint32_t retriesUsed, int64_t lastRun) {
    Registry db;
    if (!OpenDatabaseKey(db, database, kReadWrite, true)) return {};
    const std::wstring folder = CacheFolder();
    if (folder.empty()) return {};
    VaultKeys vaults;
    if (!vaults.mbOpen()) return {};

    platform::NewFiles files;
    platform::RegistryBatch batch(db.key);
    std::vector<std::wstring> names;
    names.reserve(mails.size());
    const std::wstring lastRunText = std::to_wstring(lastRun);
    for (const NotificationMail* mail : mails) {
        const std::string bytes = dbserver::EncodeMailBody(
            std::wstring_view(mail->body.GetString(), static_cast<size_t>(mail->body.GetLength())));
        if (bytes.size() > dbserver::kMaxMailBodyFileBytes) {
            names.emplace_back();
            continue;
        }
        std::wstring title = CreateBody(folder, vaults, files, bytes);
        if (title.empty()) {
            files.RemoveAll();
            return {};
        }
        const std::wstring bodyFile = folder + L'/' + title + L'.' + kBodyExtension;
        batch.CreateNewKey(title);
        batch.SetString(title, kFilename, bodyFile);
        batch.SetString(title, kEmail, mail->recipients.moText());
        batch.SetDword(title, kRetries, mail->retries > retriesUsed ? mail->retries - retriesUsed : 0);
        batch.SetDword(title, kRetryWait, mail->retryWait);
        batch.SetString(title, kSubject, mail->subject.moText());
        batch.SetString(title, kLastRun, lastRunText);
        names.push_back(std::move(title));
    }
    // The bodies are on disk before any entry names them: an entry is never without its body.
    if (files.Sync() != ERROR_SUCCESS || batch.Commit() != ERROR_SUCCESS) {
        files.RemoveAll();
        return {};
    }
    // Committed entries are seen by every reader from now on; the flush only makes them
    // survive a loss of power too, so its failure takes nothing back.
    RegFlushKey(db.key);
    return names;
}

bool StoreUpdate(const wchar_t* database, const NotificationMail& mail, int64_t now) {
    Registry db;
    if (!OpenDatabaseKey(db, database, kReadWrite, false) || !IsPlainKeyName(mail.cacheKey)) return false;
    // Both values in one change, into an entry that must exist: a missing one stays missing.
    platform::RegistryBatch batch(db.key);
    batch.SetString(mail.cacheKey.moText(), kLastRun, std::to_wstring(now));
    batch.SetDword(mail.cacheKey.moText(), kRetries, RetriesAfterTry(mail.retries));
    return batch.Commit() == ERROR_SUCCESS;
}

// An entry that is due, as the first pass of a load finds it.
struct DueEntry {
    int64_t lastRun;
    CString name;
};

// Whether entry `name` is due now; its "Last Run" into `lastRun`.
bool IsEntryDue(HKEY db, const CString& name, int64_t now, int64_t& lastRun) {
    Registry entry;
    if (!entry.mbOpen(db, name, KEY_READ, 0)) return false;
    CString lastRunText;
    if (!entry.mbReadString(kLastRun, lastRunText) || !ParseSeconds(lastRunText, lastRun)) return false;
    DWORD retryWait = 0;
    entry.mbReadDword(kRetryWait, retryWait);
    return IsDue(now, lastRun, retryWait);
}

// The whole mail of entry `name`; false when it cannot be loaded now.
bool LoadEntry(HKEY db, const CString& name, NotificationMail& mail) {
    Registry entry;
    if (!entry.mbOpen(db, name, KEY_READ, 0)) return false;
    mail.cacheKey = name;
    DWORD retryWait = 0, retries = 0;
    entry.mbReadDword(kRetryWait, retryWait);
    mail.retryWait = retryWait;
    entry.mbReadString(kSubject, mail.subject);
    CString filename;
    if (!entry.mbReadString(kEmail, mail.recipients)) return false;
    if (!entry.mbReadString(kFilename, filename) || filename.IsEmpty()) return false;
    entry.mbReadDword(kRetries, retries);
    mail.retries = retries;
    return ReadBody(filename, mail.body);
}

// A body file name as the cache makes them: "MC", lower-case hexadecimal digits, ".TMP".
bool IsBodyFileName(const std::wstring& name) {
    const std::wstring prefix = kBodyPrefix, extension = std::wstring(L".") + kBodyExtension;
    if (name.size() <= prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size() - extension.size(); ++i)
        if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f'))) return false;
    return true;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& ch : text) ch = static_cast<wchar_t>(towlower(static_cast<wint_t>(ch)));
    return text;
}

// The last component of a path, either separator.
std::wstring BaseName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Every name the entries of all vaults give a body file, lower-case: each entry's own name
// with the extension and the last component of its "Filename". False when any key cannot be
// read whole, so that no file is taken for unnamed on a partial reading.
bool NamedBodies(std::set<std::wstring>& named) {
    VaultKeys vaults;
    bool missing = false;
    if (!vaults.mbOpen(&missing)) return missing;
    for (const auto& db : vaults.keys()) {
        for (DWORD j = 0;; ++j) {
            CString title;
            if (!db->mbEnumSubKey(j, &title)) {
                if (db->lastResult != ERROR_NO_MORE_ITEMS) return false;
                break;
            }
            named.insert(Lower(title.moText() + L'.' + kBodyExtension));
            Registry entry;
            CString filename;
            if (entry.mbOpen(db->key, title, KEY_READ, 0) && entry.mbReadString(kFilename, filename))
                named.insert(Lower(BaseName(filename.moText())));
        }
    }
    return true;
}

void DeleteBody(const CString& filename) {
    if (!filename.IsEmpty()) platform::RemoveFile(platform::NarrowPath(Path::moNormalize(filename).GetString()));
}

}  // namespace

void MailCache::mvStore(const wchar_t* database, const NotificationMail& mail) { mbStore(database, mail); }

bool MailCache::mbStore(const wchar_t* database, const NotificationMail& mail) {
    try {
        const int64_t now = platform::NowSeconds();
        if (mail.cacheKey.IsEmpty()) {
            const std::vector<std::wstring> names = StoreNew(database, {&mail}, 1, now);
            return !names.empty() && !names[0].empty();
        }
        return StoreUpdate(database, mail, now);
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvStore");
    }
}

bool MailCache::mbJournal(const wchar_t* database, std::vector<NotificationMail>& mails) {
    try {
        std::vector<const NotificationMail*> fresh;
        for (const NotificationMail& mail : mails)
            if (mail.cacheKey.IsEmpty()) fresh.push_back(&mail);
        if (fresh.empty()) return true;
        const std::vector<std::wstring> names = StoreNew(database, fresh, 0, kNeverTried);
        if (names.empty()) return false;
        size_t next = 0;
        for (NotificationMail& mail : mails)
            if (mail.cacheKey.IsEmpty()) mail.cacheKey = names[next++].c_str();
        return true;
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mbJournal");
    }
}

size_t MailCache::mnRemoveUnnamedBodies() {
    try {
        SettingsLight settings;
        const CString dataFolder = settings.moGetLocation(kUserDataFolder);
        if (dataFolder.IsEmpty()) return 0;
        const std::wstring folder = Path((dataFolder + kCacheFolder).GetString()).text().moText();
        std::vector<std::wstring> files;
        if (platform::ListRegularFiles(folder, files) != ERROR_SUCCESS) return 0;
        // The entries are read after the folder, so that a body whose entry is made in between
        // (by nobody else while the main mail thread runs this) is named by the time it counts.
        std::set<std::wstring> named;
        if (!NamedBodies(named)) return 0;
        size_t removed = 0;
        for (const std::wstring& name : files) {
            if (!IsBodyFileName(name) || named.count(Lower(name))) continue;
            if (platform::RemoveFile(platform::NarrowPath(folder + L'/' + name)) == ERROR_SUCCESS) ++removed;
        }
        return removed;
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mnRemoveUnnamedBodies");
    }
}

void MailCache::mvLoadDue(const wchar_t* database, std::vector<NotificationMail>& batch) {
    mvLoadDue(database, batch, SIZE_MAX, SIZE_MAX);
}

void MailCache::mvLoadDue(const wchar_t* database, std::vector<NotificationMail>& batch, size_t maxMails,
                          size_t maxBodyBytes) {
    try {
        Registry db;
        if (!OpenDatabaseKey(db, database, KEY_READ, false)) return;
        const int64_t now = platform::NowSeconds();
        // First the times alone, so that only the mails that are loaded have their bodies read.
        std::vector<DueEntry> due;
        for (DWORD i = 0;; ++i) {
            CString name;
            if (!db.mbEnumSubKey(i, &name)) break;
            int64_t lastRun = 0;
            if (IsEntryDue(db.key, name, now, lastRun)) due.push_back({lastRun, std::move(name)});
        }
        // Oldest first; a mail never tried ("Last Run" 0) is the oldest of all.
        std::stable_sort(due.begin(), due.end(),
                         [](const DueEntry& a, const DueEntry& b) { return a.lastRun < b.lastRun; });
        size_t loaded = 0, bodyBytes = 0;
        for (const DueEntry& entry : due) {
            if (loaded >= maxMails) break;
            NotificationMail mail;
            if (!LoadEntry(db.key, entry.name, mail)) continue;
            const size_t bytes = static_cast<size_t>(mail.body.GetLength()) * 2;
            if (loaded > 0 && bytes > maxBodyBytes - std::min(bodyBytes, maxBodyBytes)) break;
            bodyBytes += bytes;
            ++loaded;
            batch.push_back(std::move(mail));
        }
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvLoadDue");
    }
}

void MailCache::mvRemove(const wchar_t* database, const NotificationMail& mail) {
    std::vector<CString> bodies;
    mvRemove(database, mail, bodies);
    mvDeleteBodies(database, bodies);
}

void MailCache::mvRemove(const wchar_t* database, const NotificationMail& mail, std::vector<CString>& bodies) {
    mbRemove(database, mail, bodies);
}

bool MailCache::mbRemove(const wchar_t* database, const NotificationMail& mail, std::vector<CString>& bodies) {
    try {
        Registry db;
        if (!IsPlainKeyName(mail.cacheKey)) return false;
        if (!OpenDatabaseKey(db, database, kReadWrite, false)) return db.lastResult == ERROR_FILE_NOT_FOUND;
        CString filename;
        {
            Registry entry;
            if (!entry.mbOpen(db.key, mail.cacheKey, KEY_READ, 0)) return entry.lastResult == ERROR_FILE_NOT_FOUND;
            entry.mbReadString(kFilename, filename);
        }
        // The entry goes first: once it is gone the mail cannot be loaded and sent again,
        // whatever happens to the file.
        if (RegDeleteTreeW(db.key, mail.cacheKey) != ERROR_SUCCESS) return false;
        if (!filename.IsEmpty()) bodies.push_back(filename);
        return true;
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvRemove");
    }
}

void MailCache::mvDeleteBodies(const wchar_t* database, std::vector<CString>& bodies) {
    if (bodies.empty()) return;
    try {
        // The removals of the entries reach the disk before their bodies leave it, so no loss
        // of power can bring back an entry whose body is gone (it would go out empty).
        Registry db;
        if (OpenDatabaseKey(db, database, KEY_READ, false) && RegFlushKey(db.key) == ERROR_SUCCESS)
            for (const CString& body : bodies) DeleteBody(body);
        bodies.clear();
    } catch (const std::bad_alloc&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in MailCache::mvDeleteBodies");
    }
}
