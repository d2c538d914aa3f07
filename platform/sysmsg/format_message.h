#pragma once
// The operating system's message texts (FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM) for
// the Win32 error codes and the standard HRESULTs that the system meets: file, registry,
// service, sockets, COM. A FACILITY_WIN32 HRESULT (0x8007xxxx) has the text of its Win32 code.
// Each text ends in "\r\n", as the system's texts do. The texts are English for every
// language id. Any thread may call these; the table is constant.
#include "platform/core/wintypes.h"

using HLOCAL = void*;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr DWORD LANG_NEUTRAL = 0x00;
inline constexpr DWORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }

// Only FORMAT_MESSAGE_FROM_SYSTEM is offered (FROM_STRING and FROM_HMODULE fail with
// ERROR_INVALID_PARAMETER); source and arguments are not used, since no text of the table
// has inserts. With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a wchar_t** that
// receives a LocalAlloc block the caller frees with LocalFree; otherwise the text and its NUL
// are written into `buffer` of `size` characters (ERROR_INSUFFICIENT_BUFFER when they do not
// fit). Returns the characters written without the NUL, or 0 with the last error set:
// ERROR_MR_MID_NOT_FOUND when the table has no text for the id.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments);

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block of LocalAlloc (null is allowed); returns null.
HLOCAL LocalFree(HLOCAL block);

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
