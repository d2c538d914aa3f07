#pragma once
// _com_error: a failed HRESULT thrown as an exception, by value, with the error-info object
// that describes it (or none). The object holds its own reference to the error info; copies
// share it. Catchers read Error() for the code and Description() for the text.
#include <string>

#include "platform/com/bstr_t.h"
#include "platform/com/error_info.h"

class _com_error {
public:
    // Takes over the caller's reference to `info` unless addRef is true.
    explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = false) noexcept;
    _com_error(const _com_error& other) noexcept;
    _com_error& operator=(const _com_error& other) noexcept;
    ~_com_error();

    HRESULT Error() const noexcept { return hr_; }
    // The code's number in the range of interface errors from 0x80040200, else 0.
    WORD WCode() const noexcept { return HRESULTToWCode(hr_); }
    // A new reference to the error info (the caller releases it), or null.
    IErrorInfo* ErrorInfo() const noexcept;
    // The error info's description; empty when there is no error info or no description.
    _bstr_t Description() const;
    _bstr_t Source() const;
    // The system's message for the code without its final line end; when the system has
    // none, "IDispatch error #<WCode>" for codes above 0x80040200, else "Unknown error
    // 0x<code>". The pointer lives as long as this object.
    const wchar_t* ErrorMessage() const;

    static WORD HRESULTToWCode(HRESULT hr) noexcept;
    static HRESULT WCodeToHRESULT(WORD code) noexcept;

private:
    HRESULT hr_;
    IErrorInfo* info_;
    mutable std::wstring message_;
};

// Throws _com_error(hr) without error info.
[[noreturn]] void _com_issue_error(HRESULT hr);
// Throws _com_error(hr) with the thread's error info when `object` says, through
// ISupportErrorInfo, that it sets error info for interface `riid`; otherwise without.
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID riid);
