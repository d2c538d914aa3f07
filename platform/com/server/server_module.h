#pragma once
// What every in-process server shares: its count of live objects and of server locks, which
// its DllCanUnloadNow answers from, and a class object for a class made by plain `new`.
//
// Each server links its own copy of this library (its symbols are local to the shared
// object), so the counts are the server's own. Objects count themselves by holding a
// ServerObjectCount, as every ServerObject (server_object.h) does. All calls may be made
// from any thread.
#include <atomic>
#include <new>
#include <utility>

#include "platform/com/unknown.h"
#include "platform/core/winerror.h"

namespace platform {

// S_OK when no object of this server lives and no lock is held, else S_FALSE.
HRESULT ServerCanUnloadNow();
void ServerLock(bool lock);

// What DllGetClassObject does for a server of one class: `factory` when `clsid` is `served`,
// else CLASS_E_CLASSNOTAVAILABLE (with *object null).
inline HRESULT ClassObjectOf(REFCLSID clsid, REFCLSID served, IClassFactory& factory, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != served) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

// Counts one live object of the server for its own life.
class ServerObjectCount {
public:
    ServerObjectCount();
    ~ServerObjectCount();
    ServerObjectCount(const ServerObjectCount&) = delete;
    ServerObjectCount& operator=(const ServerObjectCount&) = delete;
};

// A class object whose objects are made by a creation function (which returns the asked-for
// interface with one reference, or a failure and null). Static instances; their references
// keep nothing alive and are not counted. Aggregation is not supported.
class FunctionClassFactory : public IClassFactory {
public:
    using Create = HRESULT (*)(REFIID riid, void** object);
    explicit constexpr FunctionClassFactory(Create create) : create_(create) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        ServerLock(lock != FALSE);
        return S_OK;
    }

private:
    Create create_;
};

// A new Object, made from `args`, handed out as `riid`: what its QueryInterface answers
// (the object is destroyed again when it refuses), E_POINTER for a null `object`, or
// E_OUTOFMEMORY. Object starts with one reference, which this call gives up.
template <class Object, class... Args>
HRESULT NewServerObject(REFIID riid, void** object, Args&&... args) {
    if (!object) return E_POINTER;
    *object = nullptr;
    Object* made = new (std::nothrow) Object(std::forward<Args>(args)...);
    if (!made) return E_OUTOFMEMORY;
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
}

// The class object of Object, which must have a default constructor, start with one
// reference and answer its own QueryInterface.
template <class Object>
class ClassFactory final : public FunctionClassFactory {
public:
    constexpr ClassFactory() : FunctionClassFactory(&NewServerObject<Object>) {}
};

}  // namespace platform
