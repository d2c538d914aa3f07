#pragma once
// IDispatch, the automation interface through which scripting clients call an object by name.
// Objects of the outside components hand some of their objects out as IDispatch; the system
// never calls by name, it asks such an object for the interface it needs (QueryInterface).
// An object that offers no calls by name answers the four methods with E_NOTIMPL.
#include "platform/com/unknown.h"

using DISPID = LONG;
using LCID = DWORD;

struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;
struct VARIANT;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPWSTR* names, UINT count, LCID locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

template <>
struct InterfaceIid<IDispatch> {
    static constexpr IID value = IID_IDispatch;
};
