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
// Any thread may call these; the reflector serialises the calls on one file.
#include <memory>

#include "dbserver/cmdstack/persisted_cmd_stack.h"
#include "foundation/blob/blob.h"
#include "platform/atl/cstring.h"

// Loads the stack at `path`; a file that does not load is set aside as above.
template <class Stack>
std::unique_ptr<Stack> OpenCommandStack(const CString& path);

// Renames the file that failed to load aside and reports it; false when it could not be renamed.
bool SetAsideUnloadableStack(const CString& path, HRESULT error, const wchar_t* description);

// Appends the Blob's bytes to `badPath`; the Win32 result.
DWORD AppendToBadCommandFile(const CString& badPath, const Blob& command);

extern template std::unique_ptr<PersistedCmdQueue> OpenCommandStack<PersistedCmdQueue>(const CString& path);
extern template std::unique_ptr<PersistedCmdVector> OpenCommandStack<PersistedCmdVector>(const CString& path);
