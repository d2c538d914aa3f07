#pragma once
// The file-system calls the system makes, over POSIX. Paths are wide text, passed to the
// operating system as UTF-8. The Windows-named calls set the thread's last error
// (GetLastError) with a Windows number when they fail.
#include <string>
#include <string_view>

#include "platform/core/wintypes.h"

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// FILE_ATTRIBUTE_DIRECTORY for a directory, FILE_ATTRIBUTE_NORMAL (with READONLY when the
// process may not write it) for anything else that exists; INVALID_FILE_ATTRIBUTES when the
// path does not exist or cannot be examined.
DWORD GetFileAttributesW(LPCWSTR path);

// Makes one directory (mode 0777 before the umask); its parent must exist. The security
// attributes are not used. FALSE with ERROR_ALREADY_EXISTS when the path exists.
BOOL CreateDirectoryW(LPCWSTR path, void* securityAttributes);

// Removes one empty directory (a symbolic link is not followed and not removed). FALSE with
// ERROR_DIR_NOT_EMPTY when it holds anything, ERROR_DIRECTORY when the path is no directory.
BOOL RemoveDirectoryW(LPCWSTR path);

// 0 when the path exists (mode 0) or allows the access asked for (2 write, 4 read, 6 both);
// -1 otherwise.
int _waccess(const wchar_t* path, int mode);

namespace platform {

// The UTF-8 form of a wide path, for the operating system's calls.
std::string NarrowPath(std::wstring_view path);

// The path itself when it exists; else, when its folder holds exactly one entry whose name
// equals the last component without regard to letter case, that entry's path; else the path
// unchanged. Only the last component is matched, so the folder must be spelled exactly.
std::wstring MatchFileNameNoCase(std::wstring_view path);

// The path is a directory the process may enter (search permission). Nothing changes.
bool CanEnterDirectory(std::wstring_view path);

}  // namespace platform
