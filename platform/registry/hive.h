#pragma once
// One registry hive: a SQLite database file in WAL mode that holds a tree of keys and their
// typed values. Internal to the registry layer; callers use registry_api.h.
//
// Every call is one SQLite transaction of its own, committed before it returns, so another
// process sees the change at once and a process killed in the middle of a change leaves the
// hive as it was before or after it; Apply makes several changes in one transaction. Writers
// wait up to a few seconds for one another. Durability is the registry's: a commit survives
// the process being killed at once, and reaches the disk at Flush, at SQLite's own
// checkpoints or by the system's lazy write-back soon after (WAL with synchronous=NORMAL).
//
// Keys are numbered; a number is never given out twice, so a handle that names a deleted key
// is told so (ERROR_KEY_DELETED) even when a key of the same name was made again. Names keep
// the case they were made with and are found in any case. Subkeys are listed in the order of
// their upper-cased names (as Windows lists them), values in the order they were first set.
//
// Threads: a Hive may be used from any thread; its calls are serialised by its own lock. A
// child made by fork() opens a connection of its own on first use and never touches the
// parent's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/wintypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::registry {

using KeyId = int64_t;
inline constexpr KeyId kRootKey = 1;

// Longest key name component and value name, in UTF-16 units, as on Windows.
inline constexpr size_t kMaxKeyNameUnits = 255;
inline constexpr size_t kMaxValueNameUnits = 16383;
// Deepest key below a hive's root, as on Windows; it also bounds every walk of a tree.
inline constexpr size_t kMaxKeyDepth = 512;

struct KeyInfo {
    std::wstring className;
    DWORD subKeys = 0;
    DWORD maxSubKeyLen = 0;   // UTF-16 units, terminator not counted
    DWORD maxClassLen = 0;    // UTF-16 units
    DWORD values = 0;
    DWORD maxValueNameLen = 0;  // UTF-16 units
    DWORD maxValueLen = 0;      // bytes
    int64_t written = 0;        // FILETIME ticks
};

// One change of a batch (Hive::Apply), with `path` below the batch's base key.
struct BatchOp {
    enum class Kind {
        kCreateNewKey,  // makes the key and every missing key above it; fails when it exists
        kSetValue,      // in an existing key (or one made earlier in the batch)
        kDeleteTree,    // the key with everything below it; fails when it is missing
    };
    Kind kind = Kind::kSetValue;
    std::vector<std::wstring> path;
    std::wstring name;
    DWORD type = 0;
    std::string bytes;
};

struct ValueData {
    std::wstring name;
    DWORD type = 0;
    std::string bytes;
};

class Hive {
public:
    // Opens the hive file `path`, making a new empty hive with permissions `newMode` (less
    // the umask) only when no file is there. A file that is there and cannot be read as a
    // hive (empty, cut, damaged, not a hive) is never replaced: ERROR_BADDB, with *problem
    // set to a sentence that names the file and the fix. Null with *error set on failure.
    static std::shared_ptr<Hive> Open(const std::string& path, mode_t newMode, LONG* error,
                                      std::string* problem = nullptr);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    // Whether the hive file at the path is still the one this object opened (it may have been
    // removed or replaced since, by an administrator or a test's new machine root).
    bool StillAtPath() const;

    // ERROR_SUCCESS when key `id` exists, ERROR_KEY_DELETED when it does not.
    LONG CheckKey(KeyId id);
    // Walks `parts` below `base`. ERROR_FILE_NOT_FOUND when a part is missing.
    LONG OpenPath(KeyId base, const std::vector<std::wstring>& parts, KeyId* out);
    // Walks `parts` below `base`, making the missing keys; the last one made gets
    // `className`. When `mayCreate` is false and a key is missing, ERROR_ACCESS_DENIED; a key
    // that would lie deeper than kMaxKeyDepth is ERROR_INVALID_PARAMETER.
    LONG CreatePath(KeyId base, const std::vector<std::wstring>& parts, std::wstring_view className, bool mayCreate,
                    KeyId* out, bool* created);
    // Deletes the key at `parts` below `base` (never `base` itself: parts must not be empty).
    // Without `tree`, a key that has subkeys is refused with ERROR_ACCESS_DENIED.
    LONG DeleteKey(KeyId base, const std::vector<std::wstring>& parts, bool tree);

    LONG QueryValue(KeyId key, std::wstring_view name, ValueData* out);
    LONG SetValue(KeyId key, std::wstring_view name, DWORD type, std::string_view bytes);
    LONG DeleteValue(KeyId key, std::wstring_view name);

    // Makes every change of `ops` in one transaction, in order: all of them or, with the
    // first failure's code (ERROR_ALREADY_EXISTS for a key to be made that exists,
    // ERROR_FILE_NOT_FOUND for a key that is missing), none.
    LONG Apply(KeyId base, const std::vector<BatchOp>& ops);
    // Syncs the committed changes to the disk.
    LONG Flush();

    // Subkey or value number `index`; ERROR_NO_MORE_ITEMS past the end. Asking for the
    // index after the previous one of the same key, with nothing changed in the hive since,
    // continues from where that call stopped, so listing a key in order is linear.
    LONG EnumKey(KeyId key, DWORD index, std::wstring* name, std::wstring* className, int64_t* written);
    LONG EnumValue(KeyId key, DWORD index, ValueData* out);
    LONG QueryInfo(KeyId key, KeyInfo* out);

private:
    class Txn;
    class Stmt;
    explicit Hive(std::string path);
    LONG Connect();
    LONG MakeNewFile();
    LONG CheckHeader(sqlite3* db);
    static int TableCount(sqlite3* db);
    static int QuickCheck(sqlite3* db);
    static int UserVersion(sqlite3* db, int* version);
    sqlite3* Db();
    sqlite3_stmt* Prepare(const char* sql);
    LONG Find(KeyId parent, std::wstring_view name, KeyId* out);
    LONG Walk(KeyId base, const std::vector<std::wstring>& parts, KeyId* out);
    LONG Touch(KeyId key);
    LONG Depth(KeyId key, size_t* depth);
    LONG Ready(Txn& txn, KeyId key);
    // Walks `parts` below `base`, making the missing keys (CreatePath's rules) in the open
    // transaction.
    LONG MakePath(KeyId base, const std::vector<std::wstring>& parts, std::wstring_view className, bool mayCreate,
                  KeyId* out, bool* created);
    LONG SetValueIn(KeyId key, std::wstring_view name, DWORD type, std::string_view bytes);
    LONG DeleteTreeIn(KeyId parent, KeyId target);
    // A number that changes whenever this or another connection commits a change.
    int64_t ChangeStamp();

    std::string path_;
    mode_t newMode_ = 0644;
    std::string problem_;  // why the last Connect refused the file, when it did
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    pid_t pid_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
    int64_t ownCommits_ = 0;
    // Where the last listing of subkeys stopped: key, index and the folded name given.
    struct EnumPosition {
        KeyId key = 0;
        DWORD index = 0;
        std::string folded;
        int64_t stamp = -1;
    } enum_;
};

// Maps a SQLite result code to the Win32 code the registry reports.
LONG Win32FromSqlite(int rc);

}  // namespace platform::registry
