#pragma once
// Small helpers for the registry tests: an owned key handle and whole-value reads and writes.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry_api.h"

namespace regtest {

// Win32 codes are DWORD constants; registry calls return LONG.
inline constexpr LONG Code(DWORD e) { return static_cast<LONG>(e); }

class Key {
public:
    Key() = default;
    explicit Key(HKEY h) : h_(h) {}
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }
    operator HKEY() const { return h_; }

private:
    HKEY h_ = nullptr;
};

inline LONG Create(HKEY root, const wchar_t* sub, Key* key, REGSAM sam = KEY_ALL_ACCESS) {
    return RegCreateKeyExW(root, sub, 0, L"", REG_OPTION_NON_VOLATILE, sam, nullptr, key->out(), nullptr);
}

inline LONG Set(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

inline std::string Dword(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// The whole value; `type` receives its type. Empty with a failure recorded when it is missing.
inline std::string Get(HKEY key, const wchar_t* name, DWORD* type = nullptr) {
    DWORD size = 0, t = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, &t, nullptr, &size);
    EXPECT_EQ(rc, 0) << "value missing";
    std::string bytes(size, '\0');
    rc = RegQueryValueExW(key, name, nullptr, &t, reinterpret_cast<BYTE*>(bytes.data()), &size);
    EXPECT_EQ(rc, 0);
    bytes.resize(size);
    if (type) *type = t;
    return bytes;
}

}  // namespace regtest
