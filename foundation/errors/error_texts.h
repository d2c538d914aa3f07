#pragma once
// Message texts of HRESULTs and Win32 error numbers for error events and reports.
//
// A code of the error-code table gets its localised text from the localisation component
// (string file "ZelInterface", section "ErrorCodes", or the file and section of its row), or
// the row's built-in English text whenever no localised one can be had: the component missing,
// its string file absent, the id not in it, or no COM apartment on the calling thread. Internet
// codes (0x80072EE0 to 0x80072FA0), the archive server's revision-control codes (0x80040432 up
// to 0x800404C4) and all other codes get texts of their own (see the .cpp for the order).
//
// Nothing raises for a missing text; building a text raises a _com_error with E_OUTOFMEMORY
// when memory runs out. No shared state: each lookup makes and releases its own component
// object on the calling thread.
#include <string>

#include "foundation/errors/lst.h"
#include "platform/com/bstr_t.h"
#include "platform/core/wintypes.h"

// The text of any HRESULT; empty only when no text could be built.
std::wstring GetErrorText(HRESULT code);

// Fills `text` with the text of the code and returns it.
_bstr_t& GetErrorCodeText(HRESULT code, _bstr_t& text);

// One lookup of (id, section) in the string file `file` through the localisation component,
// or `english`.
_bstr_t GetLocalizedText(int stringId, const wchar_t* english, const wchar_t* file, const wchar_t* section);

// The texts of the two codes whose texts live in the string file "Database" (0x80040220,
// 0x80040222); an empty text for any other code.
_bstr_t GetDbErrorText(HRESULT code);

// The text of an Internet error code (its number is the low 16 bits).
_bstr_t GetWinInetErrorText(HRESULT code);

// The operating system's text of a Win32 error number, with its final line end; empty when
// the system has no text for it.
std::wstring GetSystemErrorText(DWORD number);

// Appends the minimum operating-system versions, oldest first.
void FillMinOsVersions(Lst<_bstr_t>& versions);
