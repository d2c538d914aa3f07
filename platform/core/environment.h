#pragma once
// The process environment with the Windows wide-character calls. Names match
// case-insensitively, as Windows matches them: an exact match wins, otherwise the first
// variable whose name differs only in letter case. Values are the UTF-8 text of the Unix
// environment, decoded with the platform codec.
//
// Sizes count wchar_t elements of the caller's buffer (for text inside the Basic Multilingual
// Plane that is the UTF-16 count Windows gives). Every call writes at most nSize elements.
//
// Threads: the Unix environment has no lock of its own. Reading from several threads at once
// is safe; SetEnvironmentVariableW must not run while another thread reads the environment.
#include "platform/core/wintypes.h"

// Result of a lookup of a variable that is not defined.
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

// Replaces every %NAME% whose NAME is defined by its value; a reference to an undefined name,
// an empty name ("%%") and a lone '%' stay as they stand. Returns the size the expanded text
// needs, terminator included. The text is written only when that size fits in nSize; when it
// does not, nothing is written and the (larger) needed size is returned. 0 on a null source
// (last error ERROR_INVALID_PARAMETER).
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

// The value of a variable. When it fits (length + terminator <= nSize) it is copied with its
// terminator and its length without the terminator is returned; otherwise nothing is written
// and the size it needs, terminator included, is returned. 0 with last error
// ERROR_ENVVAR_NOT_FOUND when the variable is not defined (an empty value also returns 0, with
// last error ERROR_SUCCESS).
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// Sets a variable, or removes it when lpValue is null. FALSE with ERROR_INVALID_PARAMETER for
// a null or empty name or one that holds '='.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
