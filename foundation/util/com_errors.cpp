/*
 * Turns failed HRESULTs into _com_error exceptions for callers, and into the thread's error info
 * for COM objects that must return a code. CheckHResult can pick up what ReportComError left on
 * the same thread.
 */
#include "foundation/util/com_errors.h"

IErrorInfo* CreateErrorInfoWithDescription(const wchar_t* text) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return nullptr;
    // A description that cannot be stored leaves the object without one; it is still the
    // error info of the failure.
    create->SetDescription(text);
    IErrorInfo* info = nullptr;
    if (FAILED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) info = nullptr;
    create->Release();
    return info;
}

void ThrowComErrorWithDescription(HRESULT hr, const wchar_t* text) {
    throw _com_error(hr, CreateErrorInfoWithDescription(text));
}

void CheckHResult(HRESULT hr, const wchar_t* text) {
    if (SUCCEEDED(hr)) return;
    IErrorInfo* info = nullptr;
    // GetErrorInfo clears the thread's error info and passes its reference on, so an old text
    // cannot turn up with a later failure. The _com_error takes over that reference and releases
    // it.
    if (GetErrorInfo(0, &info) == S_OK && info) throw _com_error(hr, info);
    if (text) ThrowComErrorWithDescription(hr, text);
    throw _com_error(hr);
}

HRESULT ReportComError(HRESULT hr, REFIID iid, const wchar_t* source, const wchar_t* description) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return hr;
    create->SetGUID(iid);
    create->SetSource(source);
    create->SetDescription(description);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
        SetErrorInfo(0, info);
        // SetErrorInfo keeps a reference of its own, so this one is given back.
        info->Release();
    }
    create->Release();
    return hr;
}
