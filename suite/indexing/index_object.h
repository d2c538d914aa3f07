#pragma once
// What the indexing service's COM objects share: the reference count, the server's count of
// living objects (platform::ServerObjectCount), QueryInterface for IUnknown, IDispatch, the object's own interface and
// ISupportErrorInfo, the empty IDispatch methods, and the error info a failing method leaves.
#include <atomic>
#include <new>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/error_info.h"
#include "platform/com/server/server_module.h"

namespace indexing {

// The whole text of a BSTR; "" for null.
inline std::wstring BstrText(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }
// A new BSTR of `text` in *out: E_POINTER for a null out, E_OUTOFMEMORY.
HRESULT OutText(const std::wstring& text, BSTR* out);
// Makes `description` the calling thread's error info and returns hr.
HRESULT ReportError(HRESULT hr, const std::wstring& description);

template <class Interface>
class IndexObject : public Interface, public ISupportErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == uuidof<Interface>())
            *object = static_cast<Interface*>(this);
        else if (riid == IID_ISupportErrorInfo)
            *object = static_cast<ISupportErrorInfo*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == uuidof<Interface>() ? S_OK : S_FALSE;
    }
    // No calls by name: clients ask for the interface instead.
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPWSTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    IndexObject() = default;
    virtual ~IndexObject() = default;
    IndexObject(const IndexObject&) = delete;
    IndexObject& operator=(const IndexObject&) = delete;

private:
    std::atomic<ULONG> refs_{1};
    platform::ServerObjectCount count_;
};

// A new object with one reference, handed out as `iid`.
template <class Object, class... Args>
HRESULT MakeObject(REFIID iid, void** out, Args&&... args) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Object* object = new (std::nothrow) Object(std::forward<Args>(args)...);
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// *out = a new object as IDispatch, when out is not null.
template <class Object, class... Args>
HRESULT HandOut(IDispatch** out, Args&&... args) {
    if (!out) return S_OK;
    return MakeObject<Object>(IID_IDispatch, reinterpret_cast<void**>(out), std::forward<Args>(args)...);
}

}  // namespace indexing
