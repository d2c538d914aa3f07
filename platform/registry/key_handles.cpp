/*
 * Turns a key handle into the hive and key number behind it. One process-wide table under a single
 * mutex holds both the open handles and the hives opened so far. A predefined key maps to a file
 * name and then to a shared hive below the current machine root, opened on first use; other values
 * are looked up among those AddHandle gave out. Access requests and subkey paths are converted by
 * functions that keep no state.
 */
#include "platform/registry/key_handles.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"

namespace platform::registry {

namespace {

constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;

// The one mutex guards every field. It is not recursive, so code that holds it must not call
// GetHive, AddHandle or another function here that locks it.
struct Tables {
    std::mutex mutex;
    std::unordered_map<uintptr_t, KeyRef> handles;
    uintptr_t next = 0x1000;
    // Keyed by full path, so a changed machine root gets a hive of its own.
    std::map<std::string, std::shared_ptr<Hive>> hives;
    std::string problem;  // why a hive file was last refused
};

Tables& State() {
    static Tables* tables = new Tables;  // never destroyed: handles may be closed during exit
    return *tables;
}

uintptr_t Value(HKEY h) { return reinterpret_cast<uintptr_t>(h); }

// The hive file of a predefined key, or empty for a value that names none.
std::string HiveFile(HKEY h) {
    switch (Value(h)) {
        case 0x80000000u:  // the classes root lives in the machine hive
        case 0x80000002u:
            return "machine.db";
        case 0x80000001u:
            return "user-" + std::to_string(getuid()) + ".db";
        case 0x80000003u:
            return "users.db";
        case 0x80000005u:
            return "current-config.db";
        default:
            return {};
    }
}

// A user's hive is the user's alone: made 0600, and narrowed to 0600 when an older one was
// made wider (the hive gives its -wal and -shm files its mode when it opens).
void KeepPrivate(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO at this path from hanging the
    // open. The checks and the mode change then use the descriptor, so they act on the same file
    // even if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // missing (the hive is made 0600) or the database open reports why
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
}

LONG GetHive(const std::string& file, std::shared_ptr<Hive>* out) {
    std::string path = MachineRoot() + "/registry/" + file;
    auto& st = State();
    // Held across the open as well, so two threads asking for the same path share one Hive instead
    // of each opening it.
    std::lock_guard lock(st.mutex);
    if (auto it = st.hives.find(path); it != st.hives.end()) {
        if (it->second->StillAtPath()) {
            *out = it->second;
            return ERROR_SUCCESS;
        }
        st.hives.erase(it);  // handles opened on the old file keep it until they are closed
    }
    if (MachineFolder("registry").empty()) return ERROR_ACCESS_DENIED;
    const bool usersOwn = file.rfind("user-", 0) == 0;
    if (usersOwn) KeepPrivate(path);
    LONG rc = ERROR_SUCCESS;
    std::string problem;
    auto hive = Hive::Open(path, usersOwn ? 0600 : 0644, &rc, &problem);
    if (!hive) {
        if (!problem.empty()) st.problem = std::move(problem);
        return rc;
    }
    // The quotes keep a path that is only part of a longer one from matching, so opening one hive
    // does not clear the report about another.
    if (st.problem.find("\"" + path + "\"") != std::string::npos) st.problem.clear();
    st.hives.emplace(path, hive);
    *out = hive;
    return ERROR_SUCCESS;
}

}  // namespace

bool IsPredefinedKey(HKEY handle) { return !HiveFile(handle).empty(); }

LONG ResolveKey(HKEY handle, KeyRef* out) {
    std::string file = HiveFile(handle);
    if (file.empty()) {
        auto& st = State();
        std::lock_guard lock(st.mutex);
        auto it = st.handles.find(Value(handle));
        // The copy shares ownership of the hive, so it stays usable when another thread removes
        // the handle meanwhile.
        if (it == st.handles.end()) return ERROR_INVALID_HANDLE;
        *out = it->second;
        return ERROR_SUCCESS;
    }
    KeyRef ref;
    if (LONG rc = GetHive(file, &ref.hive); rc != ERROR_SUCCESS) return rc;
    ref.id = kRootKey;
    ref.access = KEY_ALL_ACCESS;
    ref.predefined = true;
    if (handle == HKEY_CLASSES_ROOT) {
        static const std::vector<std::wstring> classes = {L"Software", L"Classes"};
        LONG rc = ref.hive->OpenPath(kRootKey, classes, &ref.id);
        if (rc == ERROR_FILE_NOT_FOUND) {
            bool created = false;
            rc = ref.hive->CreatePath(kRootKey, classes, L"", true, &ref.id, &created);
        }
        if (rc != ERROR_SUCCESS) return rc;
    }
    *out = std::move(ref);
    return ERROR_SUCCESS;
}

HKEY AddHandle(KeyRef ref) {
    auto& st = State();
    std::lock_guard lock(st.mutex);
    uintptr_t value = st.next;
    // Values run 0x1000, 0x1010 and so on; after 0x7FFFFFF0 the next is 0x100000000.
    st.next += 0x10;
    // Keep clear of the predefined keys' values.
    if (st.next >= 0x80000000u && st.next < 0x100000000u) st.next = 0x100000000u;
    st.handles.emplace(value, std::move(ref));
    return reinterpret_cast<HKEY>(value);
}

LONG RemoveHandle(HKEY handle) {
    std::shared_ptr<Hive> keep;  // released outside the lock
    auto& st = State();
    std::lock_guard lock(st.mutex);
    auto it = st.handles.find(Value(handle));
    if (it == st.handles.end()) return ERROR_INVALID_HANDLE;
    // Locals are destroyed in reverse order, so the mutex is unlocked before a last reference
    // closes the hive.
    keep = std::move(it->second.hive);
    st.handles.erase(it);
    return ERROR_SUCCESS;
}

// Specific rights in the request are kept beside the mapped ones: 0x80000002 (generic read with
// KEY_SET_VALUE) gives 0x2 | 0x20019 = 0x2001B.
REGSAM NormaliseAccess(REGSAM requested) {
    REGSAM access = requested & ~(KEY_WOW64_RES | kGenericRead | kGenericWrite | kGenericExecute | kGenericAll |
                                  kMaximumAllowed);
    if (requested & (kGenericRead | kGenericExecute)) access |= KEY_READ;
    if (requested & kGenericWrite) access |= KEY_WRITE;
    if (requested & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    return access;
}

// On failure `parts` may hold the components before the bad one.
LONG SplitKeyPath(const wchar_t* path, std::vector<std::wstring>* parts) {
    parts->clear();
    if (!path || !*path) return ERROR_SUCCESS;
    std::wstring_view rest(path);
    if (rest.front() == L'\\') return ERROR_BAD_PATHNAME;
    while (!rest.empty()) {
        size_t cut = rest.find(L'\\');
        std::wstring_view part = rest.substr(0, cut);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (Utf16Length(part) > kMaxKeyNameUnits) return ERROR_INVALID_PARAMETER;
        parts->emplace_back(part);
        if (cut == std::wstring_view::npos) break;
        // For `A\B\` this leaves nothing after B and the loop ends, which is how one trailing
        // separator passes; `A\\B` leaves `\B`, whose empty first part is refused.
        rest.remove_prefix(cut + 1);
    }
    return ERROR_SUCCESS;
}

}  // namespace platform::registry

std::string platform::RegistryHiveProblem() {
    auto& st = platform::registry::State();
    std::lock_guard lock(st.mutex);
    return st.problem;
}
