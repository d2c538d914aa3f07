#pragma once
// What the plug-in's three COM objects share: the reference count, the module's count of
// living objects (for MailPluginCanUnloadNow), QueryInterface for IUnknown, the object's own
// interface and ISupportErrorInfo, and the error info that a failing method leaves on the
// calling thread.
#include <atomic>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/server/server_module.h"

namespace mailplugin {

// The whole text of a BSTR, NULs included; "" for null.
inline std::wstring BstrText(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// Makes `description` the calling thread's error info, with `iid` and `source`, and returns hr.
HRESULT ReportError(HRESULT hr, REFIID iid, const wchar_t* source, const std::wstring& description);

template <class Interface>
class PluginObject : public Interface, public ISupportErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == uuidof<Interface>()) *object = static_cast<Interface*>(this);
        else if (riid == IID_ISupportErrorInfo) *object = static_cast<ISupportErrorInfo*>(this);
        else return E_NOINTERFACE;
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

protected:
    explicit PluginObject(const wchar_t* source) : source_(source) {}
    virtual ~PluginObject() = default;
    PluginObject(const PluginObject&) = delete;
    PluginObject& operator=(const PluginObject&) = delete;

    HRESULT Fail(HRESULT hr, const std::wstring& description) {
        return ReportError(hr, uuidof<Interface>(), source_, description);
    }

private:
    std::atomic<ULONG> refs_{1};
    const wchar_t* source_;
    platform::ServerObjectCount count_;  // for MailPluginCanUnloadNow
};

}  // namespace mailplugin
