// The ERP library is an outside component of the service; its stand-in reaches the file
// system directly, with the *at() calls, so that every step works relative to the one opened
// folder and no link can redirect it.
#include "suite/tallybridge/erp_folder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"

namespace tallybridge {
namespace {

// strerror gives bytes in the C library's encoding, taken here as UTF-8 so the reason can join the
// wide error texts.
std::wstring ErrnoText(int err) { return platform::FromUtf8(std::strerror(err)); }

// Owns one descriptor and closes it on every return path. A negative value means none, so the
// result of a failed open can be wrapped first and tested with get() afterwards.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by the second close that number may belong to
    // another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Ends the ownership: the destructor then finds -1 and leaves the descriptor to the caller,
    // who must close it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

using StepHook = std::function<void(const char* step, const std::wstring& name)>;
// Guards the pointer below, not the hook it points to; a hook is never changed in place, only
// replaced.
std::mutex g_hookLock;
std::shared_ptr<const StepHook> g_stepHook;

void RunStepHook(const char* step, const std::wstring& name) {
    std::shared_ptr<const StepHook> hook;
    {
        // Only the pointer is copied under the lock. The hook runs after the lock is released, so
        // it may itself set another hook without a deadlock, and the copy keeps it alive if it is
        // replaced meanwhile.
        std::lock_guard<std::mutex> lock(g_hookLock);
        hook = g_stepHook;
    }
    // The pointer may be set and still hold an empty function, as after a reset with an empty
    // hook; calling that would throw.
    if (hook && *hook) (*hook)(step, name);
}

// A name is one path component: no separator, not "." or "..".
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The real path of an absolute `path`, or empty when it cannot be had.
std::string RealPath(const std::string& path) {
    // c_str() would end at an embedded NUL, so a different, shorter path would be resolved.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return {};
    // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Both are real paths, so a prefix that ends at a component boundary is an ancestor.
bool LiesUnder(const std::string& folder, const std::string& root) {
    // "/" already ends in the separator: for "/srv" the test below would look at folder[1], an
    // 's', and refuse it.
    if (root == "/") return true;
    // With root "/srv/erp" (8 characters), "/srv/erp/in" passes because folder[8] is '/', while
    // "/srv/erp2" has '2' there and fails.
    return folder.compare(0, root.size(), root) == 0 && (folder.size() == root.size() || folder[root.size()] == '/');
}

// The names of the entries of the open folder `folderFd` that `keep` takes, in the folder's
// order. 0, or the errno of the failure; the names read before a failure are kept.
int ListNames(int folderFd, const std::function<bool(const char*)>& keep, std::vector<std::string>* found) {
    if (folderFd < 0) return EBADF;
    // The directory stream gets a descriptor of its own (closedir closes it); both share
    // the one open folder.
    const int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, so it is closed here; errno is
    // saved first because close may change it.
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // The duplicate shares the folder's read position: start from its first entry.
    ::rewinddir(dir);
    // readdir returns null both at the end and on a failure, and only errno tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir))
        if (keep(entry->d_name)) found->emplace_back(entry->d_name);
    // Saved before closedir, which may set errno itself.
    const int err = errno;
    ::closedir(dir);
    return err;
}

}  // namespace

bool ResolveFolder(const std::wstring& configured, const std::vector<std::wstring>& roots, std::wstring* resolved,
                   std::wstring* error) {
    // The empty test must come first, since front() needs at least one character.
    if (configured.empty() || configured.front() != L'/') {
        *error = L"The folder \"" + configured + L"\" is not an absolute path.";
        return false;
    }
    const std::string narrow = platform::ToUtf8(configured);
    if (narrow.find('\0') != std::string::npos) {
        *error = L"The folder \"" + configured + L"\" holds a NUL character.";
        return false;
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(narrow.c_str(), nullptr), &std::free);
    if (!real) {
        const int err = errno;
        *error = L"The folder \"" + configured + L"\" cannot be found: " + ErrnoText(err) + L".";
        return false;
    }
    struct stat info {};
    if (::stat(real.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = L"The folder \"" + configured + L"\" is not a directory.";
        return false;
    }
    const std::string realPath(real.get());
    // Roots are resolved on each call, so a root that is itself a link is compared by its target:
    // with "/data" linking to "/mnt/d", the folder "/mnt/d/in" is accepted.
    const bool under = std::any_of(roots.begin(), roots.end(), [&](const std::wstring& root) {
        const std::string realRoot = RealPath(platform::ToUtf8(root));
        // The empty test matters: an empty root would match as a prefix of length 0, and folder[0]
        // is '/', so one unusable root would admit every folder.
        return !realRoot.empty() && LiesUnder(realPath, realRoot);
    });
    if (!under) {
        *error = L"The folder \"" + configured + L"\" does not lie under any of the ERP folder roots.";
        return false;
    }
    *resolved = platform::FromUtf8(real.get());
    return true;
}

std::wstring FileNameStem(std::wstring_view text) {
    std::wstring stem;
    for (wchar_t c : text) {
        // The dot rule looks at the output so far: "..a b" gives '_' for the first dot, keeps the
        // second, and ends as "_.a_b". Letters outside ASCII become '_' too.
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                           c == L'-' || c == L'_' || (c == L'.' && !stem.empty());
        stem += plain ? c : L'_';
    }
    return stem.empty() ? L"_" : stem;
}

ErpFolder::~ErpFolder() {
    if (fd_ >= 0) ::close(fd_);
}

bool ErpFolder::mbOpen(const std::wstring& resolved, std::wstring* error) {
    // The earlier folder is given up before anything can fail, so after a failed call the object
    // is closed, with path_ naming the folder that was tried.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_ = resolved;
    const std::string narrow = platform::ToUtf8(resolved);
    // O_NOFOLLOW refuses a link only at the last component; links in the components above are
    // still followed, which is why the path is compared below.
    Fd fd(::open(narrow.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        *error = L"The folder \"" + resolved + L"\" cannot be opened: " + ErrnoText(err) + L".";
        return false;
    }
    // A component above may have been swapped between the check of the path and the open:
    // what was opened must be the folder at the checked path.
    char opened[PATH_MAX + 1] = {};
    // The process's link to its own descriptor names the folder's current path.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    // readlink adds no terminator, so the returned length bounds the text. A folder renamed since
    // shows its new path and a removed one gets " (deleted)" appended; neither equals the checked
    // path.
    const ssize_t length = ::readlink(self.c_str(), opened, PATH_MAX);
    if (length <= 0 || std::string(opened, static_cast<size_t>(length)) != narrow) {
        *error = L"The folder \"" + resolved + L"\" changed while it was opened.";
        return false;
    }
    fd_ = fd.release();
    return true;
}

bool ErpFolder::mbList(const std::wstring& mask, std::vector<std::wstring>* names, std::wstring* error) const {
    const std::string pattern = platform::ToUtf8(mask);
    if (!IsPlainName(pattern) || pattern.find('\0') != std::string::npos) {
        *error = L"The file mask \"" + mask + L"\" is not a plain file-name pattern.";
        return false;
    }
    std::vector<std::string> found;
    const int err = ListNames(fd_, [&](const char* name) {
        // The explicit dot test is needed beside FNM_PERIOD, which only stops wildcards from
        // matching a leading dot: the mask ".*" would still match ".a.xml". Case folding lets
        // "*.xml" take "A.XML".
        return name[0] != '\0' && name[0] != '.' && ::fnmatch(pattern.c_str(), name, FNM_CASEFOLD | FNM_PERIOD) == 0;
    }, &found);
    if (err) {
        *error = L"The folder \"" + path_ + L"\" cannot be read: " + ErrnoText(err) + L".";
        return false;
    }
    // The directory gives no useful order. Sorting the UTF-8 bytes before the conversion puts
    // "B.xml" ahead of "a.xml".
    std::sort(found.begin(), found.end());
    names->clear();
    for (const std::string& name : found) names->push_back(platform::FromUtf8(name));
    return true;
}

// The answer holds only for the moment of the call; the entry may be replaced before the next
// step, so mbRead checks again on the file it has opened.
ErpFolder::Entry ErpFolder::meExamine(const std::wstring& name) const {
    const std::string narrowName = platform::ToUtf8(name);
    if (fd_ < 0 || !IsPlainName(narrowName)) return Entry::kUnknown;
    struct stat info {};
    if (::fstatat(fd_, narrowName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::kMissing : Entry::kUnknown;
    return S_ISREG(info.st_mode) ? Entry::kRegularFile : Entry::kOther;
}

bool ErpFolder::mbRead(const std::wstring& name, size_t maxBytes, std::string* bytes, std::wstring* error,
                       bool* tooLarge) const {
    // Cleared before any return, so that true can only come from the size check.
    if (tooLarge) *tooLarge = false;
    RunStepHook("read", name);
    const std::string narrowName = platform::ToUtf8(name);
    if (!IsPlainName(narrowName)) {
        *error = L"\"" + name + L"\" is not a file name.";
        return false;
    }
    if (fd_ < 0) {
        *error = L"The folder \"" + path_ + L"\" is not open.";
        return false;
    }
    // Without O_NONBLOCK, opening a pipe that has no writer would wait for one. O_NOCTTY keeps a
    // terminal device from becoming the process's controlling terminal.
    Fd file(::openat(fd_, narrowName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int err = errno;
        *error = err == ELOOP ? L"The file \"" + name + L"\" is a symbolic link."
                              : L"The file \"" + name + L"\" cannot be opened: " + ErrnoText(err) + L".";
        return false;
    }
    // Judge what was opened, not what a look before the open saw.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = L"The file \"" + name + L"\" is not a regular file.";
        return false;
    }
    // Compared before the buffer is allocated, so the limit also bounds the memory used; a file of
    // exactly maxBytes passes.
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        if (tooLarge) *tooLarge = true;
        *error = L"The file \"" + name + L"\" is larger than " + std::to_wstring(maxBytes) + L" bytes.";
        return false;
    }
    std::string content(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(file.get(), content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int err = errno;
            *error = L"The file \"" + name + L"\" cannot be read: " + ErrnoText(err) + L".";
            return false;
        }
        // The file ended before its recorded size; the short count is caught after the loop.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    // A file that grows or shrinks while it is read is still being written.
    char extra = 0;
    // The extra read finds growth: if the size was 100 and 100 bytes were read, a 101st byte means
    // the file was extended.
    if (done != content.size() || ::read(file.get(), &extra, 1) > 0) {
        *error = L"The file \"" + name + L"\" changed while it was read.";
        return false;
    }
    *bytes = std::move(content);
    return true;
}

bool ErpFolder::mbMoveInto(const std::wstring& name, const wchar_t* subfolder, std::wstring* error) const {
    RunStepHook("move", name);
    const std::string narrowName = platform::ToUtf8(name);
    const std::string narrowSub = platform::ToUtf8(subfolder);
    if (!IsPlainName(narrowName) || !IsPlainName(narrowSub)) {
        *error = L"\"" + name + L"\" is not a file name.";
        return false;
    }
    if (fd_ < 0) {
        *error = L"The folder \"" + path_ + L"\" is not open.";
        return false;
    }
    // An existing entry is the normal case after the first move. Whether it is a real directory is
    // left to the open below, which refuses a link or a file.
    if (::mkdirat(fd_, narrowSub.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        *error = L"The folder \"" + std::wstring(subfolder) + L"\" cannot be made: " + ErrnoText(err) + L".";
        return false;
    }
    Fd target(::openat(fd_, narrowSub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (target.get() < 0) {
        const int err = errno;
        *error = L"The folder \"" + std::wstring(subfolder) + L"\" cannot be opened: " + ErrnoText(err) + L".";
        return false;
    }
    // The names tried for "a.xml" are "a.xml", then "a.xml.2" up to "a.xml.999".
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::string targetName = attempt == 1 ? narrowName : narrowName + "." + std::to_string(attempt);
        // RENAME_NOREPLACE makes the test for a free name and the move one step, so a file that
        // appears in between is not overwritten. A rename changes two directories, so both are
        // synced.
        if (::renameat2(fd_, narrowName.c_str(), target.get(), targetName.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(target.get());
            ::fsync(fd_);
            return true;
        }
        if (errno != EEXIST) {
            const int err = errno;
            *error = L"The file \"" + name + L"\" cannot be moved to \"" + subfolder + L"\": " + ErrnoText(err) + L".";
            return false;
        }
    }
    *error = L"The file \"" + name + L"\" cannot be moved to \"" + subfolder + L"\": every name is taken.";
    return false;
}

// The path works only inside this process and while this object keeps the folder open; after that
// the number may be gone or stand for another file.
std::string ErpFolder::moReachingPath() const {
    return fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : std::string();
}

size_t ErpFolder::muRemoveInterruptedWrites() const {
    // Names are collected first and removed afterwards, so the directory is not changed while it
    // is being scanned.
    std::vector<std::string> stray;
    // A folder that cannot be read leaves fewer names (or none) to remove: nothing more.
    ListNames(fd_, [](const char* name) { return platform::IsAtomicWriteTempName(name); }, &stray);
    size_t removed = 0;
    for (const std::string& name : stray) {
        struct stat info {};
        // The name alone is not enough: a link or directory with such a name is kept. An entry
        // that cannot be removed is skipped and not counted.
        if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            ::unlinkat(fd_, name.c_str(), 0) == 0)
            ++removed;
    }
    if (removed) ::fsync(fd_);
    return removed;
}

void SetErpFolderStepHookForTesting(std::function<void(const char* step, const std::wstring& name)> hook) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_stepHook = std::make_shared<const StepHook>(std::move(hook));
}

}  // namespace tallybridge
