#pragma once
// ServerObject, the IUnknown part of every COM object of an in-process server. An object
// derives from ServerObject<Interfaces...>, naming the interfaces it answers; it writes only
// its own interfaces' methods. The template promises:
//
// - QueryInterface answers IUnknown (as the first interface named) and every interface named,
//   each with one reference added. Any other IID gives E_NOINTERFACE with *object null; a null
//   `object` gives E_POINTER. An object may answer more by overriding QueryInterface and
//   passing the rest on to ServerObject's.
// - IDispatch named: it is answered as the first named interface derived from it, and the four
//   IDispatch methods of every named interface derived from it answer E_NOTIMPL (the object
//   offers no calls by name; clients ask for the interface they need).
// - ISupportErrorInfo named: it is answered, and InterfaceSupportsErrorInfo gives S_OK for the
//   object's own named interfaces (not IDispatch, not ISupportErrorInfo), S_FALSE for others.
// - A new object holds one reference, its creator's. AddRef and Release return the count they
//   leave and may be called from any thread (the count is atomic); the Release that leaves 0
//   destroys the object through its virtual destructor.
// - From before the derived object is built until after it is destroyed, it counts as one
//   live object of its server (ServerObjectCount), so DllCanUnloadNow answers S_FALSE.
#include <atomic>
#include <type_traits>

#include "platform/com/dispatch.h"
#include "platform/com/error_info.h"
#include "platform/com/server/server_module.h"

namespace platform {

namespace server_object {

template <class Interface, class... Interfaces>
inline constexpr bool kNamed = (std::is_same_v<Interface, Interfaces> || ...);

// The object's own interfaces are those named that are not one of the two options.
template <class Interface>
inline constexpr bool kOwn = !std::is_same_v<Interface, IDispatch> && !std::is_same_v<Interface, ISupportErrorInfo>;

template <class Interface>
class DispatchStubs : public Interface {
public:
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
    ~DispatchStubs() = default;
};

template <class... Interfaces>
class ErrorInfoSupport : public ISupportErrorInfo {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return ((kOwn<Interfaces> && riid == uuidof<Interfaces>()) || ...) ? S_OK : S_FALSE;
    }

protected:
    ~ErrorInfoSupport() = default;
};

// Stands in the bases where IDispatch is named: it comes through the interfaces derived from it.
struct DispatchNamed {};

// The base that a named interface gives the object.
template <class Interface, class... Interfaces>
struct BaseOf {
    using type = std::conditional_t<kNamed<IDispatch, Interfaces...> && std::is_base_of_v<IDispatch, Interface>,
                                    DispatchStubs<Interface>, Interface>;
};
template <class... Interfaces>
struct BaseOf<IDispatch, Interfaces...> {
    using type = DispatchNamed;
};
template <class... Interfaces>
struct BaseOf<ISupportErrorInfo, Interfaces...> {
    using type = ErrorInfoSupport<Interfaces...>;
};

template <class Interface, class... Rest>
struct FirstDispatch {
    using type = typename FirstDispatch<Rest...>::type;
};
template <class Interface, class... Rest>
    requires(!std::is_same_v<Interface, IDispatch> && std::is_base_of_v<IDispatch, Interface>)
struct FirstDispatch<Interface, Rest...> {
    using type = Interface;
};

template <class First, class... Rest>
struct FirstOf {
    using type = First;
};

}  // namespace server_object

template <class... Interfaces>
class ServerObject : public server_object::BaseOf<Interfaces, Interfaces...>::type... {
    static_assert(sizeof...(Interfaces) > 0, "a server object answers at least one interface");
    using First = typename server_object::FirstOf<Interfaces...>::type;
    static_assert(server_object::kOwn<First>,
                  "the first interface named is the object's own: it answers IUnknown");
    static_assert(!server_object::kNamed<IDispatch, Interfaces...> ||
                      ((server_object::kOwn<Interfaces> && std::is_base_of_v<IDispatch, Interfaces>) || ...),
                  "IDispatch is answered through an interface derived from it");

public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = riid == IID_IUnknown ? static_cast<First*>(this) : Find(riid);
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    ServerObject() = default;
    virtual ~ServerObject() = default;
    ServerObject(const ServerObject&) = delete;
    ServerObject& operator=(const ServerObject&) = delete;

private:
    void* Find(REFIID riid) {
        void* found = nullptr;
        ((found = found ? found : riid == uuidof<Interfaces>() ? Pointer<Interfaces>() : nullptr), ...);
        return found;
    }
    template <class Interface>
    void* Pointer() {
        if constexpr (std::is_same_v<Interface, IDispatch>)
            return static_cast<typename server_object::FirstDispatch<Interfaces...>::type*>(this);
        else
            return static_cast<Interface*>(this);
    }

    ServerObjectCount count_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace platform
