#pragma once
// The ODBC API of the driver manager (unixODBC), made to live beside platform/core/wintypes.h.
// The driver manager's headers declare Windows-like types of their own (WCHAR and LPWSTR as
// 16-bit units, ULONG as 64 bits...), which clash with the platform's; every such name is
// renamed while those headers are read, so their declarations stay what the driver manager
// was built with (SQLWCHAR is its 16-bit unit) and the platform's names keep their meaning.
// Text crosses into and out of SQLWCHAR buffers only through platform/core/utf16.h.
#include <cstddef>
#include <cstdint>

#pragma push_macro("CHAR")
#pragma push_macro("TCHAR")
#pragma push_macro("WORD")
#pragma push_macro("DWORD")
#pragma push_macro("BYTE")
#pragma push_macro("WCHAR")
#pragma push_macro("LPWSTR")
#pragma push_macro("LPCSTR")
#pragma push_macro("LPCWSTR")
#pragma push_macro("LPTSTR")
#pragma push_macro("LPSTR")
#pragma push_macro("LPDWORD")
#pragma push_macro("HWND")
#pragma push_macro("HINSTANCE")
#pragma push_macro("UCHAR")
#pragma push_macro("SCHAR")
#pragma push_macro("SDWORD")
#pragma push_macro("UDWORD")
#pragma push_macro("SWORD")
#pragma push_macro("UWORD")
#pragma push_macro("UINT")
#pragma push_macro("SLONG")
#pragma push_macro("SSHORT")
#pragma push_macro("ULONG")
#pragma push_macro("USHORT")
#pragma push_macro("SDOUBLE")
#pragma push_macro("LDOUBLE")
#pragma push_macro("SFLOAT")
#pragma push_macro("PTR")
#pragma push_macro("RETCODE")
#define CHAR tesmira_odbc_CHAR
#define TCHAR tesmira_odbc_TCHAR
#define WORD tesmira_odbc_WORD
#define DWORD tesmira_odbc_DWORD
#define BYTE tesmira_odbc_BYTE
#define WCHAR tesmira_odbc_WCHAR
#define LPWSTR tesmira_odbc_LPWSTR
#define LPCSTR tesmira_odbc_LPCSTR
#define LPCWSTR tesmira_odbc_LPCWSTR
#define LPTSTR tesmira_odbc_LPTSTR
#define LPSTR tesmira_odbc_LPSTR
#define LPDWORD tesmira_odbc_LPDWORD
#define HWND tesmira_odbc_HWND
#define HINSTANCE tesmira_odbc_HINSTANCE
#define UCHAR tesmira_odbc_UCHAR
#define SCHAR tesmira_odbc_SCHAR
#define SDWORD tesmira_odbc_SDWORD
#define UDWORD tesmira_odbc_UDWORD
#define SWORD tesmira_odbc_SWORD
#define UWORD tesmira_odbc_UWORD
#define UINT tesmira_odbc_UINT
#define SLONG tesmira_odbc_SLONG
#define SSHORT tesmira_odbc_SSHORT
#define ULONG tesmira_odbc_ULONG
#define USHORT tesmira_odbc_USHORT
#define SDOUBLE tesmira_odbc_SDOUBLE
#define LDOUBLE tesmira_odbc_LDOUBLE
#define SFLOAT tesmira_odbc_SFLOAT
#define PTR tesmira_odbc_PTR
#define RETCODE tesmira_odbc_RETCODE
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#undef CHAR
#undef TCHAR
#undef WORD
#undef DWORD
#undef BYTE
#undef WCHAR
#undef LPWSTR
#undef LPCSTR
#undef LPCWSTR
#undef LPTSTR
#undef LPSTR
#undef LPDWORD
#undef HWND
#undef HINSTANCE
#undef UCHAR
#undef SCHAR
#undef SDWORD
#undef UDWORD
#undef SWORD
#undef UWORD
#undef UINT
#undef SLONG
#undef SSHORT
#undef ULONG
#undef USHORT
#undef SDOUBLE
#undef LDOUBLE
#undef SFLOAT
#undef PTR
#undef RETCODE
#pragma pop_macro("CHAR")
#pragma pop_macro("TCHAR")
#pragma pop_macro("WORD")
#pragma pop_macro("DWORD")
#pragma pop_macro("BYTE")
#pragma pop_macro("WCHAR")
#pragma pop_macro("LPWSTR")
#pragma pop_macro("LPCSTR")
#pragma pop_macro("LPCWSTR")
#pragma pop_macro("LPTSTR")
#pragma pop_macro("LPSTR")
#pragma pop_macro("LPDWORD")
#pragma pop_macro("HWND")
#pragma pop_macro("HINSTANCE")
#pragma pop_macro("UCHAR")
#pragma pop_macro("SCHAR")
#pragma pop_macro("SDWORD")
#pragma pop_macro("UDWORD")
#pragma pop_macro("SWORD")
#pragma pop_macro("UWORD")
#pragma pop_macro("UINT")
#pragma pop_macro("SLONG")
#pragma pop_macro("SSHORT")
#pragma pop_macro("ULONG")
#pragma pop_macro("USHORT")
#pragma pop_macro("SDOUBLE")
#pragma pop_macro("LDOUBLE")
#pragma pop_macro("SFLOAT")
#pragma pop_macro("PTR")
#pragma pop_macro("RETCODE")
// sqltypes.h defines BOOL as a macro; the platform's BOOL is a type of the same width.
#undef BOOL

static_assert(sizeof(SQLWCHAR) == 2, "SQLWCHAR must be the driver manager's 16-bit unit");
