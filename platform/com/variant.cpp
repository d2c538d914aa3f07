/*
 * Initialises and clears VARIANTs and implements byte vectors, the one kind of SAFEARRAY that can
 * be created here. An array is two heap blocks: the data, and a TypedArray whose inner descriptor
 * is what callers hold. Accessing the data raises a lock count, and SafeArrayDestroy, also reached
 * through VariantClear, refuses while it is above zero.
 */
#include "platform/com/variant.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/core/secure_wipe.h"

namespace {

// The element type sits before the descriptor, where Windows keeps it too.
struct TypedArray {
    VARTYPE vt;
    SAFEARRAY array;
};

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// Steps back from the descriptor to the block around it, so it is valid only for arrays from
// SafeArrayCreateVector.
TypedArray* TypedOf(SAFEARRAY* a) {
    return reinterpret_cast<TypedArray*>(reinterpret_cast<char*>(a) - offsetof(TypedArray, array));
}

}  // namespace

// Overwrites without freeing, so a variant that owns a string or array must go through
// VariantClear instead.
void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    switch (v->vt) {
        case VT_EMPTY: case VT_NULL: case VT_I4: case VT_UI4: case VT_BOOL: case VT_ERROR: case VT_UI1:
            break;
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_ARRAY | VT_UI1: {
            HRESULT hr = SafeArrayDestroy(v->parray);
            // Returning before the reset leaves a locked array in the variant, so the clear can be
            // repeated after the unlock.
            if (FAILED(hr)) return hr;
            break;
        }
        default:
            return DISP_E_BADVARTYPE;
    }
    VariantInit(v);
    return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
    if (vt != VT_UI1) return nullptr;
    auto* typed = static_cast<TypedArray*>(std::calloc(1, sizeof(TypedArray)));
    if (!typed) return nullptr;
    // One byte even for an empty array, so that the data pointer is never null.
    void* data = std::calloc(count ? count : 1, 1);
    if (!data) {
        std::free(typed);
        return nullptr;
    }
    typed->vt = vt;
    SAFEARRAY* a = &typed->array;
    a->cDims = 1;
    a->fFeatures = FADF_HAVEVARTYPE;
    a->cbElements = 1;
    a->cLocks = 0;
    a->pvData = data;
    a->rgsabound[0].cElements = count;
    a->rgsabound[0].lLbound = lowerBound;
    return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (!array) return S_OK;
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    // A command request carries a password at times (a scope's logon): the bytes are wiped
    // before they are freed, as a string's are.
    platform::SecureWipe(array->pvData, static_cast<size_t>(array->rgsabound[0].cElements) * array->cbElements);
    std::free(array->pvData);
    // The allocation began at the TypedArray, so that pointer, not the descriptor's, must be
    // freed.
    std::free(TypedOf(array));
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (!array || !data) return E_INVALIDARG;
    // Each successful call needs a matching SafeArrayUnaccessData, or the array can't be
    // destroyed.
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (!array) return E_INVALIDARG;
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    // Dimensions count from 1, so a vector accepts only 1.
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound 0 with 5 elements gives 4, and with none gives -1.
    // The sum is made in 64 bits so that a negative lower bound is not turned unsigned.
    const SAFEARRAYBOUND& b = array->rgsabound[0];
    *bound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!array || !vt) return E_INVALIDARG;
    *vt = TypedOf(array)->vt;
    return S_OK;
}
