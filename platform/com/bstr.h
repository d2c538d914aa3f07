#pragma once
// BSTR: a wide string whose length in characters is stored just before its first character,
// always followed by a NUL, and allowed to hold NULs of its own. A BSTR is owned by whoever
// holds it and freed with SysFreeString; a null BSTR is a valid empty string to every call here.
// Lengths count wchar_t characters of this process, except SysStringByteLen (below).
// The calls allocate with the C heap and are safe from any thread.
#include "platform/core/wintypes.h"

using BSTR = wchar_t*;

// A copy of the NUL-terminated `text`; null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A string of `length` characters copied from `text`, or zeroed when `text` is null; null
// when memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Replaces *bstr with a copy of `text` (which may point into *bstr itself; a null text gives
// an empty string). FALSE, leaving *bstr as it was, when memory runs out or bstr is null.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
void SysFreeString(BSTR bstr);
// Characters, 0 for null.
UINT SysStringLen(BSTR bstr);
// Bytes of the string's UTF-16 form (two per unit, four for a character outside the Basic
// Multilingual Plane): the count Windows reports, and what the string takes at a boundary.
UINT SysStringByteLen(BSTR bstr);
