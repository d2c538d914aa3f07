#pragma once
// CComPtr<T>: owns one reference to a COM object. Copies AddRef, destruction and Release()
// release, so every way out of a scope gives the reference back. A CComPtr is used by one
// thread at a time, like the object it points to.
#include <memory>
#include <utility>

#include "platform/com/unknown.h"

template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    // Takes a reference of its own.
    CComPtr(T* p) noexcept : p(p) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* other) noexcept {
        if (other) other->AddRef();
        Release();
        p = other;
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != std::addressof(other)) {
            Release();
            p = std::exchange(other.p, nullptr);
        }
        return *this;
    }

    T* operator->() const noexcept { return p; }
    T& operator*() const noexcept { return *p; }
    operator T*() const noexcept { return p; }
    // For an out parameter: any reference held so far is released first, so it cannot leak.
    T** operator&() noexcept {
        Release();
        return &p;
    }
    bool operator!() const noexcept { return p == nullptr; }

    void Release() noexcept {
        if (T* old = std::exchange(p, nullptr)) old->Release();
    }
    // Takes over a reference the caller already owns.
    void Attach(T* other) noexcept {
        Release();
        p = other;
    }
    // Hands the reference to the caller.
    T* Detach() noexcept { return std::exchange(p, nullptr); }
    // A new reference for the caller; E_POINTER for a null target.
    HRESULT CopyTo(T** target) const noexcept {
        if (!target) return E_POINTER;
        *target = p;
        if (p) p->AddRef();
        return S_OK;
    }
    // Asks the object for interface Q; E_POINTER when this pointer is null.
    template <class Q>
    HRESULT QueryInterface(Q** target) const noexcept {
        if (!target) return E_POINTER;
        *target = nullptr;
        if (!p) return E_POINTER;
        return p->QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(target));
    }

    T* p = nullptr;
};
