#pragma once
// Rich error information that travels beside a failed HRESULT: each thread holds at most one
// error-info object. SetErrorInfo replaces it (taking its own reference); GetErrorInfo hands
// it to the caller and leaves the thread without one, so a report is read once. A thread's
// object is released when the thread ends. COM need not be initialised on the thread.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPCWSTR source) = 0;
    virtual HRESULT SetDescription(LPCWSTR description) = 0;
    virtual HRESULT SetHelpFile(LPCWSTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

// Answered by objects that set error info on failure, for the interfaces named.
struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF9, 0xB0}};
inline constexpr IID IID_ICreateErrorInfo = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF9, 0xB0}};
inline constexpr IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF9, 0xB0}};

template <>
struct InterfaceIid<IErrorInfo> {
    static constexpr IID value = IID_IErrorInfo;
};
template <>
struct InterfaceIid<ICreateErrorInfo> {
    static constexpr IID value = IID_ICreateErrorInfo;
};
template <>
struct InterfaceIid<ISupportErrorInfo> {
    static constexpr IID value = IID_ISupportErrorInfo;
};

// A new, empty error-info object (one reference, the caller's); it answers QueryInterface
// for IUnknown, ICreateErrorInfo and IErrorInfo. E_INVALIDARG for a null out pointer,
// E_OUTOFMEMORY when it cannot be made.
HRESULT CreateErrorInfo(ICreateErrorInfo** created);
// Makes `info` (null allowed: clears) the calling thread's error info. Always S_OK.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// S_OK and the thread's error info (the reference passes to the caller; the thread then has
// none), or S_FALSE and null when the thread has none. E_INVALIDARG for a null out pointer.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
