#pragma once
// Owns a handle of the service control manager and closes it when it goes out of scope.
#include "platform/service/service.h"

namespace platform {

class ScopedScHandle {
public:
    explicit ScopedScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ScopedScHandle() {
        if (handle_) CloseServiceHandle(handle_);
    }
    ScopedScHandle(const ScopedScHandle&) = delete;
    ScopedScHandle& operator=(const ScopedScHandle&) = delete;

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

}  // namespace platform
