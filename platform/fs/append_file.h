#pragma once
// A file kept open for appending, for logs that grow record by record.
//
// The open makes the file when it is missing and accepts only a regular file: a folder, a pipe
// or a device at the path fails it (mostly with ERROR_ACCESS_DENIED), never blocking on it. An
// exclusive hold is a lock on the open file, so it keeps apart openers in other processes and
// two AppendFile objects of one process alike; it lasts until the file is closed. Results are
// Win32 error codes (ERROR_SUCCESS, or the code of the operating system's failure as
// Win32ErrorFromErrno gives it).
//
// The object belongs to one thread at a time; it closes the file when destroyed. Paths are
// UTF-8 (NarrowPath gives that form of a wide path).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/core/wintypes.h"

namespace platform {

enum class AppendHold {
    kNone,        // others may append beside this opener
    kWait,        // exclusive; the open waits while another opener holds the file
    kFailAtOnce,  // exclusive; the open fails with ERROR_SHARING_VIOLATION while another holds it
};

struct AppendFileOptions {
    AppendHold hold = AppendHold::kNone;
    mode_t mode = 0666;       // of a file the open makes, before the umask
    bool followLinks = true;  // false: a symbolic link at the path fails the open
    bool readable = false;    // also open for ReadAt
};

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` as `options` say, closing what this object had open first. On failure
    // nothing is open and nothing is held.
    DWORD Open(const std::string& path, const AppendFileOptions& options);
    // Closes the file and so ends the hold. Nothing happens when none is open.
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // The file's size now.
    DWORD GetSize(uint64_t* size) const;
    // Writes all of `bytes` at the end of the file. When the write fails or stops short, a file
    // held exclusively is cut back to its size before, so no part of the bytes stays; without a
    // hold others may have appended since, so the part already written stays.
    DWORD Append(std::string_view bytes);
    // Reads up to `count` bytes at `offset` into `buffer`; `*read` is less than `count` only at
    // the end of the file. Needs an open with `readable`.
    DWORD ReadAt(uint64_t offset, void* buffer, size_t count, size_t* read) const;
    // Cuts the file to `size` bytes.
    DWORD Truncate(uint64_t size);

private:
    int fd_ = -1;
    bool exclusive_ = false;
};

// The size of the file at `path` (a link is followed).
DWORD GetFileSizeOf(const std::string& path, uint64_t* size);

// Renames `from` to `to` unless anything by the name `to` exists already; then the result is
// ERROR_FILE_EXISTS and neither name changes.
DWORD RenameNoReplace(const std::string& from, const std::string& to);

// Makes sure that no one but the calling user can swap files in `folder`, so that a log kept
// there is the one its writer opened: true when the folder (not a link to one) belongs to the
// calling user and, after the call, neither its group nor others may write to it (such write
// bits found on it are removed, the other bits kept). False for a missing folder, a link, a
// folder of another owner, or when the bits cannot be removed.
bool KeepFolderWritableByOwnerOnly(const std::string& folder);

}  // namespace platform
