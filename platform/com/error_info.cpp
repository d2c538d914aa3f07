/*
 * Builds an error record through one interface, reads it through another, and carries it from
 * callee to caller in a per-thread slot. A reporter gets an object from CreateErrorInfo, fills it,
 * queries it for IErrorInfo and passes that to SetErrorInfo; GetErrorInfo later empties the slot.
 * Texts are kept as optional wide strings, and reading a set text makes a new BSTR for the reader.
 */
#include "platform/com/error_info.h"

#include <atomic>
#include <new>
#include <optional>
#include <string>

namespace {

class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        // Both bases derive from IUnknown, so the cast must name one; going through IErrorInfo
        // each time keeps the IUnknown pointer the same, which COM identity comparison relies on.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
            *object = static_cast<IErrorInfo*>(this);
        } else if (riid == IID_ICreateErrorInfo) {
            *object = static_cast<ICreateErrorInfo*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // Kept in a local because refs_ no longer exists after the delete.
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetGUID(GUID* guid) override {
        if (!guid) return E_INVALIDARG;
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* out) override { return Hand(source_, out); }
    HRESULT GetDescription(BSTR* out) override { return Hand(description_, out); }
    HRESULT GetHelpFile(BSTR* out) override { return Hand(helpFile_, out); }
    HRESULT GetHelpContext(DWORD* out) override {
        if (!out) return E_INVALIDARG;
        *out = helpContext_;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPCWSTR text) override { return Keep(source_, text); }
    HRESULT SetDescription(LPCWSTR text) override { return Keep(description_, text); }
    HRESULT SetHelpFile(LPCWSTR text) override { return Keep(helpFile_, text); }
    HRESULT SetHelpContext(DWORD context) override {
        helpContext_ = context;
        return S_OK;
    }

private:
    ~ErrorInfo() = default;

    // A text that was never set, or set to null, is handed out as a null BSTR.
    static HRESULT Hand(const std::optional<std::wstring>& text, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!text) return S_OK;
        *out = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Copies the text, so the caller's buffer may go afterwards. Running out of memory becomes an
    // HRESULT here, since no exception may cross a COM call, and the field then keeps its former
    // text.
    static HRESULT Keep(std::optional<std::wstring>& field, LPCWSTR text) {
        try {
            if (text) field = text;
            else field.reset();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    std::atomic<ULONG> refs_{1};
    GUID guid_ = GUID_NULL;
    std::optional<std::wstring> source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// The thread's error info, released when the thread ends.
struct ThreadErrorInfo {
    IErrorInfo* info = nullptr;
    ~ThreadErrorInfo() {
        if (info) info->Release();
    }
};
thread_local ThreadErrorInfo tErrorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** created) {
    if (!created) return E_INVALIDARG;
    auto* info = new (std::nothrow) ErrorInfo();
    *created = info;
    return info ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
    // Taken before the old reference is dropped: if `info` is already in the slot with a count of
    // 1, it goes 1, 2, 1 and is not destroyed.
    if (info) info->AddRef();
    IErrorInfo* old = tErrorInfo.info;
    tErrorInfo.info = info;
    // Released last: releasing may run code that sets error info again.
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
    if (!info) return E_INVALIDARG;
    *info = tErrorInfo.info;
    // The slot's reference moves to the caller without an AddRef, so the slot must forget it, or
    // the thread's end would release it a second time.
    tErrorInfo.info = nullptr;
    return *info ? S_OK : S_FALSE;
}
