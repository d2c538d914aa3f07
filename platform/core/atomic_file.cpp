#include "platform/core/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/kernel_random.h"
#include "platform/core/secure_wipe.h"
#include "platform/core/winerror.h"

namespace platform {

namespace {

std::mutex g_faultLock;
std::shared_ptr<const AtomicWriteFault> g_fault;

// 0 to go on, an errno value to fail, or kSimulateCrash.
int InjectedFault(AtomicWriteStep step, const std::string& target) {
    std::shared_ptr<const AtomicWriteFault> fault;
    {
        std::lock_guard<std::mutex> lock(g_faultLock);
        fault = g_fault;
    }
    return fault && *fault ? (*fault)(step, target) : 0;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The write's own error for a missing folder is a path error, as Windows reports it.
DWORD WriteError(int err) {
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(err);
}

bool WriteAll(int fd, const char* data, size_t size, int* err) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

DWORD SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return WriteError(errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; their renames are durable without it.
    if (rc != 0 && err != EINVAL && err != EROFS) return Win32ErrorFromErrno(err);
    return ERROR_SUCCESS;
}

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr size_t kTempRandomBytes = 8;

std::string TempName(const std::string& folder) {
    unsigned char random[kTempRandomBytes] = {};
    if (!KernelRandom(random, sizeof random)) {
        // Uniqueness alone matters here (O_EXCL catches a clash), not unpredictability.
        static std::atomic<uint64_t> counter{0};
        uint64_t v = (static_cast<uint64_t>(getpid()) << 32) ^ ++counter;
        for (int i = 0; i < 8; ++i) random[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static const char hex[] = "0123456789abcdef";
    std::string name = folder + "/" + std::string(kTempPrefix);
    for (unsigned char b : random) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name;
}

// A synced temporary file next to `target` holding `bytes`. On failure nothing is left behind,
// unless the fault hook simulated a crash (then the file stays, as a killed process leaves it).
DWORD WriteTemp(const std::string& target, std::string_view bytes, mode_t mode, std::string* tempPath) {
    const std::string folder = FolderOf(target);

    auto failOrCrash = [&](AtomicWriteStep step, int fd, const std::string& temp) -> DWORD {
        int injected = InjectedFault(step, target);
        if (injected == 0) return ERROR_SUCCESS;
        if (injected == kSimulateCrash) {
            if (fd >= 0) ::close(fd);
            return ERROR_GEN_FAILURE;
        }
        if (fd >= 0) ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        return WriteError(injected);
    };

    if (DWORD e = failOrCrash(AtomicWriteStep::kCreateTemp, -1, {})) return e;
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = TempName(folder);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd < 0 && errno != EEXIST) return WriteError(errno);
    }
    if (fd < 0) return ERROR_FILE_EXISTS;

    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return WriteError(err);
    };
    // open() narrows the mode by the umask; the caller's mode is what the file must have.
    if (::fchmod(fd, mode & 07777) != 0) return fail(errno);

    int err = 0;
    size_t half = bytes.size() / 2;
    if (!WriteAll(fd, bytes.data(), half, &err)) return fail(err);
    if (DWORD e = failOrCrash(AtomicWriteStep::kWrite, fd, temp)) return e;
    if (!WriteAll(fd, bytes.data() + half, bytes.size() - half, &err)) return fail(err);
    if (DWORD e = failOrCrash(AtomicWriteStep::kSyncFile, fd, temp)) return e;
    if (::fsync(fd) != 0) return fail(errno);
    // close() can report a deferred write error (network file systems): it counts.
    if (::close(fd) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        return WriteError(err);
    }
    *tempPath = temp;
    return ERROR_SUCCESS;
}

// Commits a synced temp file: `place` moves it to the target (rename or link). Removes the temp
// file when the step fails.
template <typename Place>
DWORD Commit(const std::string& target, const std::string& temp, Place place) {
    int injected = InjectedFault(AtomicWriteStep::kRename, target);
    if (injected == kSimulateCrash) return ERROR_GEN_FAILURE;
    if (injected != 0) {
        ::unlink(temp.c_str());
        return WriteError(injected);
    }
    if (int err = place(); err != 0) {
        ::unlink(temp.c_str());
        return err == EEXIST ? ERROR_FILE_EXISTS : WriteError(err);
    }
    injected = InjectedFault(AtomicWriteStep::kSyncFolder, target);
    if (injected == kSimulateCrash) return ERROR_GEN_FAILURE;
    if (injected != 0) return WriteError(injected);
    return SyncFolder(FolderOf(target));
}

}  // namespace

bool IsAtomicWriteTempName(std::string_view name) {
    if (name.size() != kTempPrefix.size() + 2 * kTempRandomBytes || !name.starts_with(kTempPrefix)) return false;
    return std::all_of(name.begin() + kTempPrefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ELOOP: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EFBIG: return ERROR_FILE_TOO_LARGE;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EIO: return ERROR_GEN_FAILURE;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        default: return ERROR_GEN_FAILURE;
    }
}

DWORD WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    if (path.empty() || path.back() == '/') return ERROR_INVALID_NAME;
    std::string temp;
    if (DWORD e = WriteTemp(path, bytes, mode, &temp)) return e;
    return Commit(path, temp, [&] { return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno; });
}

DWORD CreateFileExclusive(const std::string& path, std::string_view bytes, mode_t mode) {
    if (path.empty() || path.back() == '/') return ERROR_INVALID_NAME;
    std::string temp;
    if (DWORD e = WriteTemp(path, bytes, mode, &temp)) return e;
    // link() refuses an existing name, so the file appears under its name only whole.
    return Commit(path, temp, [&] {
        if (::link(temp.c_str(), path.c_str()) != 0) return errno;
        ::unlink(temp.c_str());
        return 0;
    });
}

DWORD ReadWholeFile(const std::string& path, size_t maxBytes, std::string* out) {
    if (path.empty()) return ERROR_INVALID_NAME;
    // Non-blocking, so that a pipe put in the file's place cannot hang the reader in open().
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Win32ErrorFromErrno(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(fd);
        return ERROR_FILE_TOO_LARGE;
    }
    // The file may hold a secret: no buffer goes back to the allocator unwiped, neither on a
    // failure nor when growing moves the bytes read so far.
    std::string data;
    WipeOnExit wipeData(data);
    data.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    // The file may grow while it is read: read one byte past the limit to notice.
    char extra = 0;
    for (;;) {
        char* dst = have < data.size() ? data.data() + have : &extra;
        size_t room = have < data.size() ? data.size() - have : 1;
        ssize_t n = ::read(fd, dst, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err == EIO ? ERROR_READ_FAULT : Win32ErrorFromErrno(err);
        }
        if (n == 0) break;
        if (dst == &extra) {
            if (data.size() >= maxBytes) {
                SecureWipe(&extra, 1);
                ::close(fd);
                return ERROR_FILE_TOO_LARGE;
            }
            std::string grown(std::min(maxBytes, data.size() * 2 + 1), '\0');
            std::memcpy(grown.data(), data.data(), have);
            grown[have] = extra;
            SecureWipe(&extra, 1);
            data.swap(grown);
            SecureWipe(grown);
        }
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(have);
    // What *out held goes into `data`, and is wiped with it.
    out->swap(data);
    return ERROR_SUCCESS;
}

DWORD RemoveFileDurably(const std::string& path) {
    if (path.empty()) return ERROR_INVALID_NAME;
    if (::unlink(path.c_str()) != 0) return Win32ErrorFromErrno(errno);
    return SyncFolder(FolderOf(path));
}

void SetAtomicWriteFaultForTesting(AtomicWriteFault fault) {
    auto held = fault ? std::make_shared<const AtomicWriteFault>(std::move(fault)) : nullptr;
    std::lock_guard<std::mutex> lock(g_faultLock);
    g_fault = std::move(held);
}

}  // namespace platform
