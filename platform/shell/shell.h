#pragma once
// The shell's folders, the module's own path and the path helpers the system uses.
//
// Shell folders live under the machine root. Per-user folders are below "users/<uid>" (mode
// 0700, so one user's data is not another's): "AppData/Local", "AppData/Roaming" and
// "Documents". The machine's are "ProgramData", "Public/Documents" and "Windows". These folders
// exist on every Windows machine, so here they are made whenever they are asked for, with or
// without CSIDL_FLAG_CREATE.
//
// Paths are POSIX paths with '/'. Sizes count wchar_t elements of the caller's buffer (for text
// inside the Basic Multilingual Plane that is the UTF-16 count Windows gives); no call writes
// past the size it is given. Every call may be made from any thread.
#include "platform/core/wintypes.h"

inline constexpr int MAX_PATH = 260;

inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
inline constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;

inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// The folder `csidl` (one of the CSIDL values above, with optional CSIDL_FLAG_* bits) of the
// calling user, without a trailing '/', in `pszPath` (MAX_PATH elements). S_OK on success.
// On failure `pszPath` is the empty string and the result is E_INVALIDARG for an unknown
// CSIDL, flags or a token (only the calling user, token null, is served), the HRESULT of the
// Win32 error when the folder cannot be made, or HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)
// when it does not fit. The window is not used.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);

// The same folder in `pszPath` (MAX_PATH elements); TRUE on success.
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);

// The machine's Windows folder (made when missing). When it fits with its terminator in uSize
// elements: the path and its length without the terminator. When it does not: nothing is
// written and the size it needs, terminator included, is returned. 0 on failure (last error).
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);

// The full path of the module `hModule` (null: the program itself) in `lpFilename`. Returns
// the length without the terminator. When the path does not fit, it is cut to nSize - 1
// elements and a terminator, nSize is returned and the last error is ERROR_INSUFFICIENT_BUFFER
// (with nSize 0 nothing is written and 0 is returned). 0 with ERROR_MOD_NOT_FOUND when no
// module holds `hModule`.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// Appends `pszMore` to the path in `pszPath` (a MAX_PATH buffer) with one '/' between them;
// leading '/' of `pszMore` are dropped, so the result stays below `pszPath`. "." and ".." are
// not resolved: a caller that appends a name from outside checks it first. FALSE, with the
// buffer unchanged, when either is null or the result would not fit in MAX_PATH elements.
BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
