/*
 * Text and error-info helpers for the COM methods.
 */
#include "suite/indexing/index_object.h"

#include "foundation/util/com_errors.h"

namespace indexing {

// The explicit length keeps embedded null characters.
HRESULT OutText(const std::wstring& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ReportError(HRESULT hr, const std::wstring& description) {
    if (IErrorInfo* info = CreateErrorInfoWithDescription(description.c_str())) {
        SetErrorInfo(0, info);
        // SetErrorInfo takes its own reference, so the creator's reference ends here.
        info->Release();
    }
    return hr;
}

}  // namespace indexing
