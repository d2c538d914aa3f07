#pragma once
// Whole-file reads and crash-safe whole-file writes for every file that holds state (retry-cache
// bodies, command stacks, secrets, serials).
//
// A write goes to a fresh temporary file in the target's own folder, is synced, renamed over the
// target and the folder is synced. Whatever happens before the rename (a failure, or the process
// being killed), the target keeps its old content, whole; after it, the target has the new
// content, whole. A reader therefore never sees a torn file. On a reported failure the temporary
// file has been removed; only a killed process leaves one behind, named ".tmp-<16 hex digits>"
// (a leading dot, so it never matches a name the system gives its own files).
//
// Results are Win32 error codes: ERROR_SUCCESS, or the code that matches the operating system's
// failure (ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ...). Every call may be
// made from any thread; calls on the same target from several threads or processes end with one
// of the written contents, whole.
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/core/wintypes.h"

namespace platform {

// Replaces (or creates) `path` with exactly `bytes`. The file gets `mode` (not narrowed by the
// umask). A symbolic link at `path` is replaced, never followed. When the final folder sync fails
// the new content is already in place but may not survive a power loss; the failure is reported
// so the caller can write again.
DWORD WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Creates `path` with exactly `bytes`, failing with ERROR_FILE_EXISTS when anything by that name
// exists already. The file appears whole or not at all, so two racing creators end with one
// winner and the loser can read the winner's content.
DWORD CreateFileExclusive(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Reads the whole regular file `path` into `*out`. A file larger than `maxBytes` is refused with
// ERROR_FILE_TOO_LARGE before anything is allocated for it; a directory, device or pipe with
// ERROR_ACCESS_DENIED; a missing file with ERROR_FILE_NOT_FOUND. `*out` is changed only on success.
DWORD ReadWholeFile(const std::string& path, size_t maxBytes, std::string* out);

// Removes `path` and syncs its folder, so the removal survives a crash. A missing file gives
// ERROR_FILE_NOT_FOUND.
DWORD RemoveFileDurably(const std::string& path);

// True for the names of the temporary files the writes above make (".tmp-" and 16 lowercase hex
// digits), which is what a write cut short by a kill leaves in the target's folder.
bool IsAtomicWriteTempName(std::string_view name);

// The Win32 code of an errno value, as the file calls above report it.
DWORD Win32ErrorFromErrno(int err);

// Fault injection for tests of the callers' crash safety. The hook is asked before each step of
// a write; it returns 0 to go on, an errno value to make the step fail as the operating system
// would, or kSimulateCrash to stop there as a killed process would: nothing is cleaned up, the
// temporary file stays, and the write returns ERROR_GEN_FAILURE. At kWrite half of the bytes are
// already in the temporary file. An empty hook (the default) turns injection off.
enum class AtomicWriteStep { kCreateTemp, kWrite, kSyncFile, kRename, kSyncFolder };
inline constexpr int kSimulateCrash = -1;
using AtomicWriteFault = std::function<int(AtomicWriteStep step, const std::string& target)>;
void SetAtomicWriteFaultForTesting(AtomicWriteFault fault);

}  // namespace platform
