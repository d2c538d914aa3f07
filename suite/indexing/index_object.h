#pragma once
// What the indexing service's COM objects share: their base (QueryInterface for IUnknown,
// IDispatch, the object's own interface and ISupportErrorInfo, the reference count, the
// server's count of living objects, the empty IDispatch methods), how they are made, and the
// error info a failing method leaves.
#include <string>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/error_info.h"
#include "platform/com/server/server_object.h"

namespace indexing {

// The whole text of a BSTR; "" for null.
inline std::wstring BstrText(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }
// A new BSTR of `text` in *out: E_POINTER for a null out, E_OUTOFMEMORY.
HRESULT OutText(const std::wstring& text, BSTR* out);
// Makes `description` the calling thread's error info and returns hr.
HRESULT ReportError(HRESULT hr, const std::wstring& description);

// The indexing service's objects: their own interface, handed out as IDispatch too, and error
// info for their own interface.
template <class Interface>
using IndexObject = platform::ServerObject<Interface, IDispatch, ISupportErrorInfo>;

// *out = a new object as IDispatch, when out is not null.
template <class Object, class... Args>
HRESULT HandOut(IDispatch** out, Args&&... args) {
    if (!out) return S_OK;
    return platform::NewServerObject<Object>(IID_IDispatch, reinterpret_cast<void**>(out), std::forward<Args>(args)...);
}

}  // namespace indexing
