#pragma once
// The files behind the private-data store: the secrets folder, the per-machine key and one
// sealed file per secret. Every write goes through the atomic file layer, so each file is old
// or new after a crash, never torn. Results are NTSTATUS values of the LSA calls.
// Safe to call from any thread and from several processes at once.
#include <string>
#include <string_view>

#include "platform/secrets/lsa.h"

namespace platform::secrets {

// The secrets folder, made when missing; STATUS_ACCESS_DENIED unless it is a real folder owned
// by this process's user that it may write. Group and other access is taken away.
NTSTATUS OpenSecretsFolder(std::string* folder);

// The file name of a secret: the checked name in lower case (names compare without case).
// Empty when the name is not one the store accepts.
std::string SecretFileName(std::wstring_view name);

// The UTF-16LE bytes of the secret `fileName`. STATUS_OBJECT_NAME_NOT_FOUND when it does not
// exist, STATUS_INTERNAL_DB_CORRUPTION when it or the machine key is damaged.
NTSTATUS ReadSecret(const std::string& folder, const std::string& fileName, std::string* utf16le);

// Replaces the secret with `utf16le`, making the machine key first when there is none.
NTSTATUS WriteSecret(const std::string& folder, const std::string& fileName, std::string_view utf16le);

// Deletes the secret; STATUS_OBJECT_NAME_NOT_FOUND when there is none.
NTSTATUS RemoveSecret(const std::string& folder, const std::string& fileName);

// The largest secret in UTF-16 bytes (32,766 units, so an LSA string with its terminator fits).
inline constexpr size_t kMaxSecretBytes = 65532;

}  // namespace platform::secrets
