#pragma once
// Where a command reflector keeps its command stacks, and the names of its files.
//
// The folder is "VELTRANO/VELTRANO VLT/<folder name>" under the first of the shell folders that
// can be had: local application data, roaming application data, common application data,
// documents; when none of them gives one, the Windows folder itself. It is never the empty
// text (a path relative to the current directory): when not even the Windows folder can be
// had, the folder fails with its HRESULT.
//
// An archive-server name comes from outside: its file names never leave the folder. Every byte
// of its UTF-8 form outside [A-Za-z0-9._-] is written as %XX, and a name whose form would make
// a file name too long is cut and ends in a hash of the whole name, so plain names give
// exactly "RflctCmd.<name>". Any thread may call these.
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

inline constexpr wchar_t kReflectorFolderName[] = L"RfCmds";

// The folder under the first shell folder that gives one, made when missing.
HRESULT CreateReflectorFolder(const wchar_t* folderName, CString& folder);

// CreateReflectorFolder, else the Windows folder. S_OK with the folder, or the failure of the
// last step with `folder` left empty.
HRESULT GetReflectorFolder(const wchar_t* folderName, CString& folder);

// Appends "/<name>" to the path and makes that directory unless something by that name exists
// already. The HRESULT of the system error when it cannot be made (E_FAIL when there is none).
HRESULT AppendAndCreateDirectory(CString& path, const wchar_t* name);

// The folder and a name joined with one '/'.
CString AppendPathComponent(const CString& folder, const CString& name);

// "RflctCmd." and the archive-server name in its file-name form.
CString ReflectorFileBase(const CString& serverName);
