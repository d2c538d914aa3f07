/*
 * Carries a failed HRESULT and an optional counted IErrorInfo through a throw, and turns the code
 * into text on request. Description and Source ask the error info, while ErrorMessage asks the
 * system and keeps the answer in message_ for later calls. The two issue functions do the
 * throwing: one with the bare code, the other with the thread's error info when the failing object
 * vouches for it.
 */
#include "platform/com/com_error.h"

#include "platform/core/last_error.h"
#include "platform/core/wformat.h"
#include "platform/sysmsg/format_message.h"

namespace {

constexpr uint32_t kFirstWCodeHr = 0x80040200;
constexpr uint32_t kLastWCodeHr = 0x8004FFFF;

_bstr_t Text(IErrorInfo* info, HRESULT (IErrorInfo::*get)(BSTR*)) {
    if (!info) return _bstr_t();
    BSTR text = nullptr;
    if (FAILED((info->*get)(&text))) return _bstr_t();
    // The getter hands over its BSTR, so it is adopted without a copy.
    return _bstr_t(text, false);
}

}  // namespace

_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef) noexcept : hr_(hr), info_(info) {
    if (info_ && addRef) info_->AddRef();
}

_com_error::_com_error(const _com_error& other) noexcept : hr_(other.hr_), info_(other.info_) {
    if (info_) info_->AddRef();
}

_com_error& _com_error::operator=(const _com_error& other) noexcept {
    if (this != &other) {
        if (other.info_) other.info_->AddRef();
        if (info_) info_->Release();
        hr_ = other.hr_;
        info_ = other.info_;
        // The cached text belongs to the old code; if kept, ErrorMessage would return it for the
        // new one.
        message_.clear();
    }
    return *this;
}

_com_error::~_com_error() {
    if (info_) info_->Release();
}

IErrorInfo* _com_error::ErrorInfo() const noexcept {
    if (info_) info_->AddRef();
    return info_;
}

_bstr_t _com_error::Description() const { return Text(info_, &IErrorInfo::GetDescription); }

_bstr_t _com_error::Source() const { return Text(info_, &IErrorInfo::GetSource); }

const wchar_t* _com_error::ErrorMessage() const {
    if (!message_.empty()) return message_.c_str();
    // Asking for a text must not change what a later GetLastError reports.
    DWORD lastError = GetLastError();
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(hr_), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length > 0 && text) {
        message_.assign(text, length);
        if (message_.size() >= 2 && message_.compare(message_.size() - 2, 2, L"\r\n") == 0)
            message_.resize(message_.size() - 2);
    }
    LocalFree(text);
    SetLastError(lastError);
    if (message_.empty()) {
        WORD code = WCode();
        // Example: 0x80040205 without a system text has WCode 5 and gives "IDispatch error #5".
        message_ = code != 0 ? platform::WFormat(L"IDispatch error #%d", code)
                             : platform::WFormat(L"Unknown error 0x%0lX", hr_);
    }
    return message_.c_str();
}

WORD _com_error::HRESULTToWCode(HRESULT hr) noexcept {
    uint32_t v = static_cast<uint32_t>(hr);
    // 0x80040201 gives 1 and 0x8004FFFF gives 0xFDFF. 0x80040200 itself gives 0, the same as a
    // code outside the range.
    return v >= kFirstWCodeHr && v <= kLastWCodeHr ? static_cast<WORD>(v - kFirstWCodeHr) : 0;
}

HRESULT _com_error::WCodeToHRESULT(WORD code) noexcept {
    // From 0xFE00 on, the sum would leave the range (0x80040200 + 0xFE00 = 0x80050000), so the
    // result is held at the last code.
    return code >= 0xFE00 ? static_cast<HRESULT>(kLastWCodeHr) : static_cast<HRESULT>(kFirstWCodeHr + code);
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID riid) {
    IErrorInfo* info = nullptr;
    ISupportErrorInfo* support = nullptr;
    if (object && SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) &&
        support) {
        // Both answers are compared with S_OK because S_FALSE, which means no support or no stored
        // error info, would pass SUCCEEDED.
        if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK) info = nullptr;
        support->Release();
    }
    // The reference from GetErrorInfo passes to the exception, so it is not released here.
    throw _com_error(hr, info);
}
