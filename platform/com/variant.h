#pragma once
// The OLE Automation values the system passes: VARIANT with the types below, and
// one-dimensional SAFEARRAYs of bytes (VT_UI1).
//
// A VARIANT owns what it holds: VariantClear frees a BSTR or destroys an array and leaves
// VT_EMPTY. A SAFEARRAY belongs to whoever made it or received it and is freed with
// SafeArrayDestroy; its data may be reached only between SafeArrayAccessData and
// SafeArrayUnaccessData, and a locked array cannot be destroyed. None of this is shared
// between threads without the caller's own lock.
#include "platform/com/bstr.h"
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

using VARTYPE = USHORT;
using VARIANT_BOOL = int16_t;
using DATE = double;  // days since 30 December 1899, as OLE Automation counts them

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_ARRAY = 0x2000,
};

inline constexpr HRESULT DISP_E_PARAMNOTFOUND = hr_of(0x80020004);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = hr_of(0x8002000D);

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        BYTE bVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        SAFEARRAY* parray;
    };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what `v` holds (BSTR, byte array) and sets VT_EMPTY. S_OK; E_INVALIDARG for null;
// DISP_E_BADVARTYPE, leaving `v` untouched, for a type this layer does not know;
// DISP_E_ARRAYISLOCKED, leaving `v` untouched, when its array is locked.
HRESULT VariantClear(VARIANT* v);

// A new array of `count` elements from index `lowerBound`, zero-filled. Only VT_UI1 is
// offered; null for any other type or when memory runs out.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// S_OK for null (nothing to free); DISP_E_ARRAYISLOCKED while the data is accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// Locks the array and gives its data. E_INVALIDARG for a null argument.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
// E_UNEXPECTED when the array is not locked.
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Bounds of dimension `dim` (from 1). DISP_E_BADINDEX for a dimension the array lacks,
// E_INVALIDARG for null. The upper bound of an empty array is lowerBound - 1.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
// The element type the array was made with.
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
