#pragma once
// Authenticated encryption of one secret's bytes (AES-256-GCM). A sealed secret is
//   "TSEC" | version 1 | 12-byte random nonce | ciphertext | 16-byte tag
// where the header and the secret's name are bound in as associated data, so a file that was
// changed, cut short, or copied under another secret's name does not open.
// Safe to call from any thread.
#include <array>
#include <string>
#include <string_view>

namespace platform::secrets {

inline constexpr size_t kKeyBytes = 32;
using Key = std::array<unsigned char, kKeyBytes>;

// Seals `plain` for the secret `name`; false only when the cipher or the random source fails.
bool Seal(const Key& key, std::string_view name, std::string_view plain, std::string* sealed);

// Opens what Seal made for the same key and name; false (with *plain untouched) for anything
// else.
bool Unseal(const Key& key, std::string_view name, std::string_view sealed, std::string* plain);

// The largest sealed form of `plainBytes` bytes, for bounded reads.
size_t SealedSize(size_t plainBytes);

// Overwrites the bytes of a string that held secret material and empties it.
void Wipe(std::string& s);
void Wipe(Key& key);
void Wipe(void* bytes, size_t size);

}  // namespace platform::secrets
