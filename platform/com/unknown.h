#pragma once
// The base COM interfaces and interface identities.
//
// An interface is a struct of pure virtual methods derived from IUnknown, with no data and no
// virtual destructor, so that its vtable holds exactly its methods in declaration order (the
// three IUnknown methods first). Objects are destroyed by their own Release, never by delete
// through an interface pointer.
//
// Each interface names its IID by specialising InterfaceIid next to its declaration:
//     template <> struct InterfaceIid<IFoo> { static constexpr IID value = {...}; };
// uuidof<IFoo>() then gives it; an interface without one does not compile, so a derived
// interface can never pass for its base.
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

template <class Interface>
struct InterfaceIid;

template <class Interface>
constexpr const IID& uuidof() {
    return InterfaceIid<Interface>::value;
}

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

template <>
struct InterfaceIid<IUnknown> {
    static constexpr IID value = IID_IUnknown;
};
template <>
struct InterfaceIid<IClassFactory> {
    static constexpr IID value = IID_IClassFactory;
};
