#pragma once
// The files a command reflector keeps beside its two command stacks.
//
// - A stack file that fails to load is renamed aside to "<file>.corrupt.<UTC time>" (with a
//   counter when that name is taken), an error event names both files, and the stack starts
//   empty, so commands for that archive server are still accepted. Only when the rename fails
//   too does opening the stack fail (with the load's error).
// - A stored command that cannot be read is appended, as its size (int32) and its bytes, to
//   "<base>.bad" beside the stacks, so that nothing is thrown away unseen.
//
// - What a save that was cut short left in the folder (its temporary files ".tmp-" and 16 hex
//   digits, see atomic_file.h) is removed before the first reflector of a process uses the folder.
// - The set-aside files (".bad", ".corrupt.*") are kept for the administrator, but at most
//   kMaxSetAsideFiles of them and none older than kMaxSetAsideAgeDays (by the time they were
//   last written or set aside); the oldest go first.
//
// Any thread may call these; the reflector serialises the calls on one file.
#include <chrono>
#include <cstddef>
#include <memory>

#include "dbserver/cmdstack/persisted_cmd_stack.h"
#include "foundation/blob/blob.h"
#include "platform/atl/cstring.h"

inline constexpr size_t kMaxSetAsideFiles = 32;
inline constexpr int kMaxSetAsideAgeDays = 30;

// Loads the stack at `path`; a file that does not load is set aside as above.
template <class Stack>
std::unique_ptr<Stack> OpenCommandStack(const CString& path);

// Renames the file that failed to load aside and reports it; false when it could not be renamed.
bool SetAsideUnloadableStack(const CString& path, HRESULT error, const wchar_t* description);

// Appends the Blob's bytes to `badPath`; the Win32 result.
DWORD AppendToBadCommandFile(const CString& badPath, const Blob& command);

extern template std::unique_ptr<PersistedCmdQueue> OpenCommandStack<PersistedCmdQueue>(const CString& path);
extern template std::unique_ptr<PersistedCmdVector> OpenCommandStack<PersistedCmdVector>(const CString& path);

// Removes the temporary files of interrupted stack saves from `folder`: only names of the form
// ".tmp-" and 16 lower-case hex digits that are regular files. Call it only while no stack of
// the folder is being saved. The number removed.
size_t RemoveInterruptedSaves(const CString& folder);

// Removes the set-aside files of `folder` ("RflctCmd.*.bad", "RflctCmd.*.corrupt.*") older than
// `maxAge`, then the oldest of the rest beyond `maxFiles`. The number removed.
size_t BoundSetAsideFiles(const CString& folder, size_t maxFiles = kMaxSetAsideFiles,
                          std::chrono::seconds maxAge = std::chrono::hours(24 * kMaxSetAsideAgeDays));
