#pragma once
// The product's registry key and the one-call readers that go with it. Nothing is cached:
// every call reads the registry. Any thread may call them.
#include <array>
#include <cstddef>
#include <iterator>

#include "platform/atl/cstring.h"
#include "platform/registry/registry_api.h"

// The product key, under HKEY_LOCAL_MACHINE and (for the display name and the user's own
// settings) HKEY_CURRENT_USER.
inline constexpr wchar_t kProductKeyPath[] = L"Software\\Veltrano\\Applications\\Stacklyn Enterprise";

// The path of the product key's subkey `name`, terminated, made when the program is compiled.
template <size_t N>
constexpr std::array<wchar_t, std::size(kProductKeyPath) + N> ProductSubKeyPath(const wchar_t (&name)[N]) {
    std::array<wchar_t, std::size(kProductKeyPath) + N> path{};
    size_t at = 0;
    for (size_t i = 0; i + 1 < std::size(kProductKeyPath); ++i) path[at++] = kProductKeyPath[i];
    path[at++] = L'\\';
    for (size_t i = 0; i < N; ++i) path[at++] = name[i];
    return path;
}

namespace product_keys {
inline constexpr auto kMailService = ProductSubKeyPath(L"MailService");
}  // namespace product_keys

// The mail service's subkey of the product key.
inline constexpr const wchar_t* kMailServiceKeyPath = product_keys::kMailService.data();

// One REG_SZ value of `subKey` below `root`, read in one go: at most 511 characters (a longer
// value that still fits the 1,024-byte read without its terminator is cut there, never read
// past). True only when the value was read and is REG_SZ; otherwise `out` is unchanged.
bool ReadRegString(HKEY root, const wchar_t* subKey, const wchar_t* valueName, CString& out);

// The product's display name: the default value of the product key under HKEY_LOCAL_MACHINE
// when it reads and is not empty, else the one under HKEY_CURRENT_USER, else `defaultText`.
CString GetProductDisplayName(const wchar_t* defaultText);

// The display name the service's texts use when the product key has none.
inline constexpr wchar_t kDefaultProductDisplayName[] = L"VELTRANO VLT";
