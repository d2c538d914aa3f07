#include "platform/registry/hive.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/casefold.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"

namespace platform::registry {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 1;

// AUTOINCREMENT keeps the id of a deleted key from being given to a new one, so an old KeyId
// cannot come to mean another key. The unique indexes allow one entry per folded name under a
// parent or key; SetValueIn needs the one on vals as its conflict target.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER,"
    "  name BLOB NOT NULL,"
    "  folded BLOB NOT NULL,"
    "  class BLOB NOT NULL,"
    "  written INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, folded);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  key INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  folded BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_key ON vals(key, folded);";

// The first 16 bytes of every SQLite database file.
constexpr char kSqliteMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
constexpr size_t kSqliteHeaderBytes = 100;

// FILETIME ticks (100 ns since 1601) of now.
int64_t Now() {
    using namespace std::chrono;
    auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    // system_clock counts from 1970, so the 11,644,473,600 seconds between 1601 and 1970 are
    // added, as ticks of 100 ns.
    return ticks + 116444736000000000LL;
}

// Names are stored as UTF-16LE; the lookup form is the upper-cased name as UTF-16 big-endian,
// so that the byte order SQLite sorts blobs by is the order of the UTF-16 units.
std::string Stored(std::wstring_view name) { return ToUtf16LE(name); }

// "a" becomes the bytes 00 41. With the low byte first, U+0100 (00 01) would sort before U+0041
// (41 00); with the high byte first it sorts after it, as its number demands.
std::string Folded(std::wstring_view name) {
    std::u16string units = ToUtf16(UpperCase(name));
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}

// SQLite makes a hive's -wal and -shm files with the hive's mode, but leaves files that an
// earlier run left as they are: give them the hive's mode too, so that a hive narrowed (or
// kept narrow) does not leave its newest values readable in the WAL. By path, never through
// a descriptor: closing one would drop the locks this process's connections hold on them.
void MatchCompanionModes(const std::string& path) {
    struct stat hive {};
    if (::stat(path.c_str(), &hive) != 0 || !S_ISREG(hive.st_mode)) return;
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string companion = path + suffix;
        struct stat info {};
        if (::lstat(companion.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if ((info.st_mode & 07777) != (hive.st_mode & 07777))
            ::fchmodat(AT_FDCWD, companion.c_str(), hive.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
    }
}

// The statements that make an empty database a hive with its root key, in the open
// transaction.
std::string InitialLayout() {
    return std::string(kSchema) +
           "INSERT OR IGNORE INTO keys(id, parent, name, folded, class, written) "
           "VALUES(1, NULL, x'', x'', x'', " +
           std::to_string(Now()) + ");PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
}

std::string Refusal(const std::string& path, const char* why) {
    return "The registry hive \"" + path + "\" cannot be read as a hive (" + why +
           "): restore it from a backup or remove it to start with an empty hive, and remove its -wal and -shm files with it.";
}

bool IsDamage(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

int SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

}  // namespace

LONG Win32FromSqlite(int rc) {
    // The low byte is the primary result; Connect turns on extended codes, which add detail above
    // it. For example, SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
        case SQLITE_OK:
        // SQLITE_DONE and SQLITE_ROW are successes of a step, so a caller such as Touch can pass
        // the result of Step straight in.
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_LOCK_VIOLATION;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_BADDB;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

// A prepared statement of the hive's cache, reset and unbound on leaving the scope.
class Hive::Stmt {
public:
    // If the prepare fails, s_ is null and Step answers SQLITE_ERROR, so a chain of binds that
    // ends in Step still reports the failure.
    Stmt(Hive& hive, const char* sql) : s_(hive.Prepare(sql)) {}
    ~Stmt() {
        if (s_) {
            // A SELECT left standing on a row would keep its read open past the end of the
            // operation; the reset ends it before the cached statement is used again.
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return s_ != nullptr; }
    Stmt& Int(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& Blob(int i, std::string_view v) {
        // A null pointer would bind SQL NULL, not an empty blob.
        sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    int64_t ColInt(int c) { return sqlite3_column_int64(s_, c); }
    std::string ColBlob(int c) {
        const void* p = sqlite3_column_blob(s_, c);
        int n = sqlite3_column_bytes(s_, c);
        // SQLite gives a null pointer for an empty blob, and its buffer lasts only until the
        // statement moves on or is reset, so the bytes are copied out.
        return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    std::wstring ColName(int c) { return FromUtf16LE(ColBlob(c)); }

private:
    sqlite3_stmt* s_;
};

// One transaction: rolled back unless committed. Writers take the write lock at the start so
// that two writers never deadlock upgrading from a read.
class Hive::Txn {
public:
    // Connecting happens here, so the hive's mutex must be held before a Txn is made. A failure is
    // kept in rc_, where Ready picks it up before it touches the database.
    Txn(Hive& hive, bool write) : hive_(hive), write_(write) {
        rc_ = hive.Connect();
        if (rc_ != ERROR_SUCCESS) return;
        int rc = sqlite3_exec(hive.db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        rc_ = Win32FromSqlite(rc);
        open_ = rc == SQLITE_OK;
    }
    // Read operations end here too, as they have nothing to commit. Callers declare the Txn after
    // the lock and before their statements, so the statements are reset first, then the rollback
    // runs, and the mutex is released last.
    ~Txn() {
        if (open_) sqlite3_exec(hive_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

    LONG status() const { return rc_; }
    // Takes the result of the last change, so that a failure passes through unchanged and leaves
    // the transaction open for the destructor to roll back. The same happens when COMMIT itself
    // fails.
    LONG Commit(LONG result) {
        if (result != ERROR_SUCCESS || !open_) return result;
        int rc = sqlite3_exec(hive_.db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return Win32FromSqlite(rc);
        open_ = false;
        // SQLite's data_version does not move for commits of its own connection, so ChangeStamp
        // needs this count to notice them.
        if (write_) ++hive_.ownCommits_;
        return ERROR_SUCCESS;
    }

private:
    Hive& hive_;
    bool write_;
    LONG rc_ = ERROR_SUCCESS;
    bool open_ = false;
};

Hive::Hive(std::string path) : path_(std::move(path)) {}

Hive::~Hive() {
    // A connection inherited through fork() belongs to the parent: leave it alone.
    if (!db_ || pid_ != getpid()) return;
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so the
    // cache goes first.
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

std::shared_ptr<Hive> Hive::Open(const std::string& path, mode_t newMode, LONG* error, std::string* problem) {
    std::shared_ptr<Hive> hive(new Hive(path));
    hive->newMode_ = newMode;
    std::lock_guard lock(hive->mutex_);
    *error = hive->Connect();
    if (problem) *problem = hive->problem_;
    if (*error != ERROR_SUCCESS) return nullptr;
    return hive;
}

LONG Hive::MakeNewFile() {
    // The new hive is made whole under a name of its own and then linked into place, which
    // fails when the file exists: so the hive's path only ever names a whole hive, and of two
    // processes that make it at once the first one's stands.
    static std::atomic<unsigned> counter{0};
    const std::string temp = path_ + ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, newMode_);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process that had this process's id and ended while making it.
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
        fd = ::open(temp.c_str(), flags, newMode_);
    }
    if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    ::close(fd);

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        const std::string init = "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;" + InitialLayout() + "COMMIT;";
        rc = sqlite3_exec(db, init.c_str(), nullptr, nullptr, nullptr);
    }
    // Closing the only connection moves everything into the main file and removes the -wal
    // and -shm files.
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_IOERR;
    LONG result = Win32FromSqlite(rc);
    if (result == ERROR_SUCCESS && SyncPath(temp, O_RDONLY) != 0) result = ERROR_REGISTRY_IO_FAILED;
    if (result == ERROR_SUCCESS && ::link(temp.c_str(), path_.c_str()) != 0 && errno != EEXIST)
        result = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
    if (result == ERROR_SUCCESS) {
        const size_t slash = path_.rfind('/');
        SyncPath(slash == std::string::npos ? "." : path_.substr(0, slash), O_RDONLY | O_DIRECTORY);
    }
    return result;
}

LONG Hive::CheckHeader(sqlite3* db) {
    // SQLite takes an empty file for a new database: the header is read here, through the
    // connection's own descriptor (another descriptor's close would drop its locks).
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return ERROR_REGISTRY_IO_FAILED;
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
    if (size == 0) {
        problem_ = Refusal(path_, "the file is empty");
        return ERROR_BADDB;
    }
    char header[sizeof kSqliteMagic] = {};
    if (size < static_cast<sqlite3_int64>(kSqliteHeaderBytes) ||
        file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
        std::memcmp(header, kSqliteMagic, sizeof header) != 0) {
        problem_ = Refusal(path_, "the file is not a registry hive");
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

LONG Hive::Connect() {
    if (db_ && pid_ == getpid()) return ERROR_SUCCESS;
    // After fork() the parent's connection and statements are abandoned, not closed: closing
    // them here could disturb the parent's locks on the same file.
    db_ = nullptr;
    statements_.clear();

    problem_.clear();

    // A hive is made only where no file is: a file that is there but is no hive (empty, cut,
    // damaged, another program's) is refused and left as it is, for its administrator.
    struct stat existing {};
    if (::stat(path_.c_str(), &existing) != 0) {
        if (errno != ENOENT) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
        if (LONG made = MakeNewFile(); made != ERROR_SUCCESS) return made;
    }

    MatchCompanionModes(path_);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        LONG err = (rc & 0xFF) == SQLITE_CANTOPEN && sqlite3_system_errno(db) == EACCES ? ERROR_ACCESS_DENIED
                                                                                      : Win32FromSqlite(rc);
        sqlite3_close(db);
        return err;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    auto fail = [&](int code) {
        if (IsDamage(code) && problem_.empty()) problem_ = Refusal(path_, "the file is damaged");
        LONG err = Win32FromSqlite(code);
        sqlite3_close(db);
        return err;
    };
    if (LONG bad = CheckHeader(db); bad != ERROR_SUCCESS) {
        sqlite3_close(db);
        return bad;
    }
    // Read before anything is written, so that a file refused here is left exactly as it is.
    bool empty = false;
    if ((rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(rc);
    int version = -1;
    rc = UserVersion(db, &version);
    if (rc == SQLITE_OK && version == kSchemaVersion) {
        // Damage anywhere in the file is found now, with the file named, rather than by some
        // later call (a few milliseconds per megabyte, once per process).
        rc = QuickCheck(db);
    } else if (rc == SQLITE_OK && version == 0 && TableCount(db) == 0) {
        // A database that holds nothing at all (an earlier version's start was cut short
        // before its first commit) becomes the hive: nothing in it can be lost.
        empty = true;
    } else if (rc == SQLITE_OK) {
        // A newer or foreign layout: refuse rather than guess.
        problem_ = Refusal(path_, "the file is not a registry hive");
        rc = SQLITE_NOTADB;
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);

    if ((rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr)) !=
        SQLITE_OK)
        return fail(rc);
    if (empty) {
        if ((rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(rc);
        rc = UserVersion(db, &version);
        if (rc == SQLITE_OK && version == 0)  // not made meanwhile by another process
            rc = sqlite3_exec(db, InitialLayout().c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return fail(rc);
        }
        if ((rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(rc);
    }

    struct stat file {};
    if (stat(path_.c_str(), &file) == 0) {
        device_ = file.st_dev;
        inode_ = file.st_ino;
    }
    db_ = db;
    pid_ = getpid();
    return ERROR_SUCCESS;
}

int Hive::UserVersion(sqlite3* db, int* version) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            *version = sqlite3_column_int(st, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

int Hive::QuickCheck(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char* verdict = sqlite3_column_text(st, 0);
            rc = verdict && std::strcmp(reinterpret_cast<const char*>(verdict), "ok") == 0 ? SQLITE_OK : SQLITE_CORRUPT;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

int Hive::TableCount(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        count = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return count;
}

// An open connection keeps using its file even after the path is removed or another file is
// renamed over it. Comparing device and inode reveals both cases; a failing stat also gives false.
bool Hive::StillAtPath() const {
    struct stat st {};
    return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

// Returns the cached statement for `sql`, preparing it on first use, or null on failure. There is
// one statement per cached text, so two Stmt objects for the same text must not be alive together:
// the second would rebind and reset the first.
sqlite3_stmt* Hive::Prepare(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
    statements_.emplace(sql, st);
    return st;
}

// The unique index on parent and folded name means at most one row can match, whatever letter case
// the caller uses. `*out` is written only on success.
LONG Hive::Find(KeyId parent, std::wstring_view name, KeyId* out) {
    Stmt s(*this, "SELECT id FROM keys WHERE parent=?1 AND folded=?2");
    int rc = s.Int(1, parent).Blob(2, Folded(name)).Step();
    if (rc == SQLITE_ROW) {
        *out = s.ColInt(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Win32FromSqlite(rc);
}

// Follows the names down from `base`, one Find per part; an empty list gives `base` itself. A
// missing part ends the walk with ERROR_FILE_NOT_FOUND and leaves `*out` as it was.
LONG Hive::Walk(KeyId base, const std::vector<std::wstring>& parts, KeyId* out) {
    KeyId id = base;
    for (const auto& part : parts) {
        if (LONG rc = Find(id, part, &id); rc != ERROR_SUCCESS) return rc;
    }
    *out = id;
    return ERROR_SUCCESS;
}

// Sets the key's last-write time to now, inside the caller's transaction, so the time changes only
// if the change it belongs to is committed.
LONG Hive::Touch(KeyId key) {
    Stmt s(*this, "UPDATE keys SET written=?2 WHERE id=?1");
    return Win32FromSqlite(s.Int(1, key).Int(2, Now()).Step());
}

// Counts the steps up to the root: the query starts with the key at 0 and adds 1 per parent until
// it meets a key without one. The root gives 0 and a key directly below it gives 1.
LONG Hive::Depth(KeyId key, size_t* depth) {
    Stmt s(*this,
           "WITH RECURSIVE up(id, d) AS (SELECT ?1, 0 UNION ALL "
           "SELECT k.parent, up.d + 1 FROM keys k JOIN up ON k.id = up.id WHERE k.parent IS NOT NULL) "
           "SELECT max(d) FROM up");
    int rc = s.Int(1, key).Step();
    if (rc != SQLITE_ROW) return Win32FromSqlite(rc);
    *depth = static_cast<size_t>(s.ColInt(0));
    return ERROR_SUCCESS;
}

LONG Hive::CheckKey(KeyId id) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, false);
    return Ready(txn, id);
}

// Every operation first proves that its starting key still exists, inside its own
// transaction, so that a key deleted through another handle or process is reported as deleted.
LONG Hive::Ready(Txn& txn, KeyId key) {
    if (txn.status() != ERROR_SUCCESS) return txn.status();
    Stmt exists(*this, "SELECT 1 FROM keys WHERE id=?1");
    int rc = exists.Int(1, key).Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : Win32FromSqlite(rc);
}

LONG Hive::OpenPath(KeyId base, const std::vector<std::wstring>& parts, KeyId* out) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, false);
    if (LONG rc = Ready(txn, base); rc != ERROR_SUCCESS) return rc;
    return Walk(base, parts, out);
}

// Opens the path and makes its missing keys if `mayCreate` allows it. The outputs are set only
// after the commit, so a caller does not receive the id of a key that was rolled back.
LONG Hive::CreatePath(KeyId base, const std::vector<std::wstring>& parts, std::wstring_view className,
                      bool mayCreate, KeyId* out, bool* created) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, true);
    if (LONG rc = Ready(txn, base); rc != ERROR_SUCCESS) return rc;
    KeyId id = 0;
    bool made = false;
    if (LONG rc = MakePath(base, parts, className, mayCreate, &id, &made); rc != ERROR_SUCCESS) return rc;
    LONG rc = txn.Commit(ERROR_SUCCESS);
    if (rc == ERROR_SUCCESS) {
        *out = id;
        *created = made;
    }
    return rc;
}

// Finds or inserts each part in turn. It commits nothing: when a later part fails, the caller's
// rollback also removes the parts already inserted. `*created` is true exactly when the last part
// is new, since nothing can exist below a key that was just made.
LONG Hive::MakePath(KeyId base, const std::vector<std::wstring>& parts, std::wstring_view className, bool mayCreate,
                    KeyId* out, bool* created) {
    KeyId id = base;
    bool made = false;
    size_t baseDepth = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        KeyId child = 0;
        LONG rc = Find(id, parts[i], &child);
        if (rc == ERROR_FILE_NOT_FOUND) {
            if (!mayCreate) return ERROR_ACCESS_DENIED;
            // The depth of the base is looked up only at the first missing part and then reused.
            if (!made && (rc = Depth(base, &baseDepth)) != ERROR_SUCCESS) return rc;
            // Part i lies i + 1 levels below the base: with a base at depth 2, the second part (i
            // = 1) would be at depth 4.
            if (baseDepth + i + 1 > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
            int64_t now = Now();
            Stmt ins(*this, "INSERT INTO keys(parent, name, folded, class, written) VALUES(?1, ?2, ?3, ?4, ?5)");
            ins.Int(1, id).Blob(2, Stored(parts[i])).Blob(3, Folded(parts[i]));
            // Only the last key of the path gets the class; keys made on the way to it get an
            // empty one.
            ins.Blob(4, i + 1 == parts.size() ? Stored(className) : std::string()).Int(5, now);
            if (int src = ins.Step(); src != SQLITE_DONE) return Win32FromSqlite(src);
            child = sqlite3_last_insert_rowid(db_);
            // Only the existing key that gains a child needs a new time; the keys made after it
            // are inserted with the current time.
            if (!made && (rc = Touch(id)) != ERROR_SUCCESS) return rc;
            made = true;
        } else if (rc != ERROR_SUCCESS) {
            return rc;
        }
        id = child;
    }
    *out = id;
    *created = made;
    return ERROR_SUCCESS;
}

LONG Hive::DeleteKey(KeyId base, const std::vector<std::wstring>& parts, bool tree) {
    // An empty path would mean the base itself, whose parent is not known here, so it is refused.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    Txn txn(*this, true);
    if (LONG rc = Ready(txn, base); rc != ERROR_SUCCESS) return rc;
    KeyId parent = 0, target = 0;
    std::vector<std::wstring> up(parts.begin(), parts.end() - 1);
    if (LONG rc = Walk(base, up, &parent); rc != ERROR_SUCCESS) return rc;
    if (LONG rc = Find(parent, parts.back(), &target); rc != ERROR_SUCCESS) return rc;
    // Without `tree`, a key that has subkeys is refused with ERROR_ACCESS_DENIED. The check runs
    // under the write lock, so no other writer can add a subkey before the delete.
    if (!tree) {
        Stmt kids(*this, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
        int rc = kids.Int(1, target).Step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return Win32FromSqlite(rc);
    }
    return txn.Commit(DeleteTreeIn(parent, target));
}

// Deletes the target with everything below it, inside the caller's transaction. The values must go
// first: both statements find the subtree through the parent links in keys, which the second one
// removes.
LONG Hive::DeleteTreeIn(KeyId parent, KeyId target) {
    {
        Stmt dv(*this,
                "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
                "DELETE FROM vals WHERE key IN (SELECT id FROM sub)");
        if (int rc = dv.Int(1, target).Step(); rc != SQLITE_DONE) return Win32FromSqlite(rc);
    }
    {
        Stmt dk(*this,
                "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
                "DELETE FROM keys WHERE id IN (SELECT id FROM sub)");
        if (int rc = dk.Int(1, target).Step(); rc != SQLITE_DONE) return Win32FromSqlite(rc);
    }
    return Touch(parent);
}

// Runs the operations in order in one transaction, so each sees the effects of those before it,
// and the first failure undoes them all. Paths are relative to `base`; only kSetValue may have an
// empty path, which then means the base itself.
LONG Hive::Apply(KeyId base, const std::vector<BatchOp>& ops) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, true);
    if (LONG rc = Ready(txn, base); rc != ERROR_SUCCESS) return rc;
    for (const BatchOp& op : ops) {
        if (op.path.empty() && op.kind != BatchOp::Kind::kSetValue) return ERROR_INVALID_PARAMETER;
        KeyId id = base;
        if (op.kind == BatchOp::Kind::kCreateNewKey) {
            bool made = false;
            if (LONG rc = MakePath(base, op.path, {}, true, &id, &made); rc != ERROR_SUCCESS) return rc;
            // The whole path was there already. Missing keys above the last one are made without
            // complaint, since then the last one is new as well.
            if (!made) return ERROR_ALREADY_EXISTS;
        } else if (op.kind == BatchOp::Kind::kSetValue) {
            if (LONG rc = Walk(base, op.path, &id); rc != ERROR_SUCCESS) return rc;
            if (LONG rc = SetValueIn(id, op.name, op.type, op.bytes); rc != ERROR_SUCCESS) return rc;
        } else {
            KeyId parent = 0;
            std::vector<std::wstring> up(op.path.begin(), op.path.end() - 1);
            if (LONG rc = Walk(base, up, &parent); rc != ERROR_SUCCESS) return rc;
            if (LONG rc = Find(parent, op.path.back(), &id); rc != ERROR_SUCCESS) return rc;
            if (LONG rc = DeleteTreeIn(parent, id); rc != ERROR_SUCCESS) return rc;
        }
    }
    return txn.Commit(ERROR_SUCCESS);
}

LONG Hive::Flush() {
    std::lock_guard lock(mutex_);
    if (LONG rc = Connect(); rc != ERROR_SUCCESS) return rc;
    // Every committed change is in the write-ahead log, or already in the main file when a
    // checkpoint moved it there (SQLite syncs both when it checkpoints): syncing the log
    // makes them all durable.
    for (const std::string& file : {path_ + "-wal", path_}) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return ERROR_REGISTRY_IO_FAILED;
        }
        const int rc = ::fdatasync(fd);
        ::close(fd);
        if (rc != 0) return ERROR_REGISTRY_IO_FAILED;
        break;
    }
    return ERROR_SUCCESS;
}

// A number that changes when the database does: data_version, which moves with commits of other
// connections, in the upper half and this object's own commits in the lower. With 3 and 5 it is 3
// * 4294967296 + 5 = 12884901893. It is -1 when the version cannot be read.
int64_t Hive::ChangeStamp() {
    Stmt s(*this, "PRAGMA data_version");
    const int64_t others = s.Step() == SQLITE_ROW ? s.ColInt(0) : -1;
    return others < 0 ? -1 : (others << 32) + ownCommits_;
}

LONG Hive::QueryValue(KeyId key, std::wstring_view name, ValueData* out) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, false);
    if (LONG rc = Ready(txn, key); rc != ERROR_SUCCESS) return rc;
    Stmt s(*this, "SELECT name, type, data FROM vals WHERE key=?1 AND folded=?2");
    int rc = s.Int(1, key).Blob(2, Folded(name)).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return Win32FromSqlite(rc);
    // This is the name as first stored, which may differ in letter case from the one asked for.
    out->name = s.ColName(0);
    out->type = static_cast<DWORD>(s.ColInt(1));
    out->bytes = s.ColBlob(2);
    return ERROR_SUCCESS;
}

LONG Hive::SetValue(KeyId key, std::wstring_view name, DWORD type, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, true);
    if (LONG rc = Ready(txn, key); rc != ERROR_SUCCESS) return rc;
    return txn.Commit(SetValueIn(key, name, type, bytes));
}

// Writes the value and the key's time in the caller's transaction, so that SetValue can commit it
// alone and Apply together with other changes.
LONG Hive::SetValueIn(KeyId key, std::wstring_view name, DWORD type, std::string_view bytes) {
    // An existing value keeps its place in the listing and the case of its name.
    Stmt s(*this,
           "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data");
    s.Int(1, key).Blob(2, Stored(name)).Blob(3, Folded(name)).Int(4, type).Blob(5, bytes);
    if (int rc = s.Step(); rc != SQLITE_DONE) return Win32FromSqlite(rc);
    return Touch(key);
}

LONG Hive::DeleteValue(KeyId key, std::wstring_view name) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, true);
    if (LONG rc = Ready(txn, key); rc != ERROR_SUCCESS) return rc;
    Stmt s(*this, "DELETE FROM vals WHERE key=?1 AND folded=?2");
    if (int rc = s.Int(1, key).Blob(2, Folded(name)).Step(); rc != SQLITE_DONE) return Win32FromSqlite(rc);
    // The count must be read before Touch runs, because the UPDATE there would replace it. When
    // nothing matched, the return leaves the key's time alone.
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    return txn.Commit(Touch(key));
}

// Lists subkeys in the order of their folded names. Skipping `index` rows on every call would make
// a full listing quadratic, so enum_ remembers the last key returned, and a call for the next
// index continues from its name.
LONG Hive::EnumKey(KeyId key, DWORD index, std::wstring* name, std::wstring* className, int64_t* written) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, false);
    if (LONG rc = Ready(txn, key); rc != ERROR_SUCCESS) return rc;
    const int64_t stamp = ChangeStamp();
    // The remembered place is used only for the same key, the very next index and an unchanged
    // stamp. After returning index 3, a call for 4 seeks past that name, but any commit in between
    // could have shifted the positions, so the rows are then counted again.
    const bool next = stamp >= 0 && enum_.stamp == stamp && enum_.key == key && index == enum_.index + 1;
    Stmt offset(*this, "SELECT name, class, written, folded FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2");
    Stmt after(*this, "SELECT name, class, written, folded FROM keys WHERE parent=?1 AND folded>?2 ORDER BY folded LIMIT 1");
    Stmt& s = next ? after : offset;
    int rc = next ? after.Int(1, key).Blob(2, enum_.folded).Step() : offset.Int(1, key).Int(2, index).Step();
    // Cleared before the result is examined, so a failure or the end of the list leaves no place
    // to continue from.
    enum_.stamp = -1;
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return Win32FromSqlite(rc);
    *name = s.ColName(0);
    *className = s.ColName(1);
    *written = s.ColInt(2);
    enum_ = {key, index, s.ColBlob(3), stamp};
    return ERROR_SUCCESS;
}

LONG Hive::EnumValue(KeyId key, DWORD index, ValueData* out) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, false);
    if (LONG rc = Ready(txn, key); rc != ERROR_SUCCESS) return rc;
    // Ids grow with each insert, so values are listed in the order they were first set; one that
    // is deleted and set again moves to the end.
    Stmt s(*this, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
    int rc = s.Int(1, key).Int(2, index).Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return Win32FromSqlite(rc);
    out->name = s.ColName(0);
    out->type = static_cast<DWORD>(s.ColInt(1));
    out->bytes = s.ColBlob(2);
    return ERROR_SUCCESS;
}

// All three queries run in one read transaction, so the counts and lengths describe the same state
// even while another process writes.
LONG Hive::QueryInfo(KeyId key, KeyInfo* out) {
    std::lock_guard lock(mutex_);
    Txn txn(*this, false);
    if (LONG rc = Ready(txn, key); rc != ERROR_SUCCESS) return rc;
    {
        Stmt s(*this, "SELECT class, written FROM keys WHERE id=?1");
        if (int rc = s.Int(1, key).Step(); rc != SQLITE_ROW) return Win32FromSqlite(rc);
        out->className = s.ColName(0);
        out->written = s.ColInt(1);
    }
    {
        Stmt s(*this,
               "SELECT count(*), ifnull(max(length(name)), 0) / 2, ifnull(max(length(class)), 0) / 2 "
               "FROM keys WHERE parent=?1");
        if (int rc = s.Int(1, key).Step(); rc != SQLITE_ROW) return Win32FromSqlite(rc);
        out->subKeys = static_cast<DWORD>(s.ColInt(0));
        out->maxSubKeyLen = static_cast<DWORD>(s.ColInt(1));
        out->maxClassLen = static_cast<DWORD>(s.ColInt(2));
    }
    {
        Stmt s(*this,
               "SELECT count(*), ifnull(max(length(name)), 0) / 2, ifnull(max(length(data)), 0) "
               "FROM vals WHERE key=?1");
        if (int rc = s.Int(1, key).Step(); rc != SQLITE_ROW) return Win32FromSqlite(rc);
        out->values = static_cast<DWORD>(s.ColInt(0));
        out->maxValueNameLen = static_cast<DWORD>(s.ColInt(1));
        out->maxValueLen = static_cast<DWORD>(s.ColInt(2));
    }
    return ERROR_SUCCESS;
}

}  // namespace platform::registry
