/*
 * Maps a secret's name to a file in the secrets folder and moves its value between that file and
 * memory. A caller gets the folder from OpenSecretsFolder and the file name from SecretFileName,
 * then passes both to the read, write or remove call. Reading and writing load the machine key
 * afresh each time and wipe it before returning, so no key is cached. The file name is also what
 * the cipher binds into the sealed bytes, so a sealed file opens only under the name it was
 * written with.
 */
#include "platform/secrets/secret_files.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/atomic_file.h"
#include "platform/core/guid.h"
#include "platform/core/kernel_random.h"
#include "platform/core/machine_root.h"
#include "platform/core/winerror.h"
#include "platform/secrets/secret_cipher.h"

namespace platform {

namespace {

bool IsPlainNameChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
           c == L'_' || c == L'-';
}

}  // namespace

bool IsValidSecretName(std::wstring_view name) {
    GUID guid;
    // Tried first because braces would fail the character check below.
    if (ParseGuid(name, &guid)) return true;
    // At most what one file name may hold; a leading dot would also make "." and "..".
    if (name.empty() || name.size() > 255 || name.front() == L'.') return false;
    for (wchar_t c : name)
        if (!IsPlainNameChar(c)) return false;
    return true;
}

namespace secrets {

namespace {

// Begins with a dot, so no secret can be named like it.
constexpr char kKeyFileName[] = ".machine-key";
constexpr char kKeyMagic[5] = {'T', 'K', 'E', 'Y', 1};

NTSTATUS StatusFromWin32(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return STATUS_SUCCESS;
        case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
        case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
        case ERROR_DISK_FULL: return STATUS_DISK_FULL;
        case ERROR_NOT_ENOUGH_MEMORY: return STATUS_NO_MEMORY;
        // Nothing this store writes is ever that large.
        case ERROR_FILE_TOO_LARGE: return STATUS_INTERNAL_DB_CORRUPTION;
        default: return STATUS_UNSUCCESSFUL;
    }
}

// Accepts exactly 5 + 32 = 37 bytes. The input is wiped whether or not it parses, and *key is left
// alone on failure.
NTSTATUS ParseKey(std::string& bytes, Key* key) {
    bool ok = bytes.size() == sizeof kKeyMagic + kKeyBytes && std::memcmp(bytes.data(), kKeyMagic, sizeof kKeyMagic) == 0;
    if (ok) std::memcpy(key->data(), bytes.data() + sizeof kKeyMagic, kKeyBytes);
    Wipe(bytes);
    return ok ? STATUS_SUCCESS : STATUS_INTERNAL_DB_CORRUPTION;
}

// The machine key. Without `create`, a missing key is corruption: a secret exists that was
// sealed under it.
NTSTATUS LoadKey(const std::string& folder, bool create, Key* key) {
    const std::string path = folder + "/" + kKeyFileName;
    std::string bytes;
    // The limit is above the 37 bytes of a good key file, so one that is slightly too long is
    // still read and then refused by ParseKey.
    DWORD error = ReadWholeFile(path, 64, &bytes);
    if (error == ERROR_SUCCESS) return ParseKey(bytes, key);
    // Only a missing file may lead to a new key; any other read error must not, since a key may
    // exist that secrets depend on.
    if (error != ERROR_FILE_NOT_FOUND) return StatusFromWin32(error);
    if (!create) return STATUS_INTERNAL_DB_CORRUPTION;

    Key fresh{};
    if (!platform::KernelRandom(fresh.data(), fresh.size())) return STATUS_UNSUCCESSFUL;
    bytes.assign(kKeyMagic, sizeof kKeyMagic);
    bytes.append(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    // Exclusive creation never replaces an existing key, which would make every secret sealed
    // under it unreadable.
    error = CreateFileExclusive(path, bytes, 0600);
    Wipe(bytes);
    if (error == ERROR_SUCCESS) {
        *key = fresh;
        Wipe(fresh);
        return STATUS_SUCCESS;
    }
    Wipe(fresh);
    // Another writer made the key first: use theirs, so both secrets open with one key.
    if (error == ERROR_FILE_EXISTS) {
        error = ReadWholeFile(path, 64, &bytes);
        if (error == ERROR_SUCCESS) return ParseKey(bytes, key);
    }
    return StatusFromWin32(error);
}

}  // namespace

NTSTATUS OpenSecretsFolder(std::string* folder) {
    std::string path = MachineFolder("secrets");
    if (path.empty()) return STATUS_ACCESS_DENIED;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder is refused as well.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return STATUS_ACCESS_DENIED;
    // Mode 0750 masked with 077 leaves 050 and is narrowed; 0700 leaves 0 and needs no chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return STATUS_ACCESS_DENIED;
    if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) return STATUS_ACCESS_DENIED;
    *folder = path;
    return STATUS_SUCCESS;
}

std::string SecretFileName(std::wstring_view name) {
    if (!IsValidSecretName(name)) return {};
    std::string file;
    // The check above admits only ASCII, so the narrowing cast loses nothing: "Db.Main" becomes
    // "db.main". Changing this folding would change both the path and the name bound into existing
    // files, which would then no longer open.
    for (wchar_t c : name) file.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
    return file;
}

NTSTATUS ReadSecret(const std::string& folder, const std::string& fileName, std::string* utf16le) {
    std::string sealed;
    // Reads at most 65532 + 33 = 65565 bytes. The secret is read before the key, so a missing
    // secret is reported as not found even when no key exists yet.
    DWORD error = ReadWholeFile(folder + "/" + fileName, SealedSize(kMaxSecretBytes), &sealed);
    if (error != ERROR_SUCCESS) return StatusFromWin32(error);
    Key key{};
    NTSTATUS status = LoadKey(folder, false, &key);
    std::string plain;
    if (NT_SUCCESS(status) && !Unseal(key, fileName, sealed, &plain)) status = STATUS_INTERNAL_DB_CORRUPTION;
    Wipe(key);
    if (!NT_SUCCESS(status)) return status;
    // UTF-16 units take two bytes each, so an odd count cannot be text even if the tag matched.
    if (plain.size() % 2 != 0 || plain.size() > kMaxSecretBytes) {
        Wipe(plain);
        return STATUS_INTERNAL_DB_CORRUPTION;
    }
    utf16le->swap(plain);
    Wipe(plain);
    return STATUS_SUCCESS;
}

NTSTATUS WriteSecret(const std::string& folder, const std::string& fileName, std::string_view utf16le) {
    // Checked before LoadKey, so a refused value does not cause a machine key to be made.
    if (utf16le.size() > kMaxSecretBytes || utf16le.size() % 2 != 0) return STATUS_INVALID_PARAMETER;
    Key key{};
    NTSTATUS status = LoadKey(folder, true, &key);
    std::string sealed;
    if (NT_SUCCESS(status) && !Seal(key, fileName, utf16le, &sealed)) status = STATUS_UNSUCCESSFUL;
    Wipe(key);
    if (!NT_SUCCESS(status)) return status;
    // Replacing the file is the last step, so a failure in loading the key or sealing leaves the
    // old secret in place.
    return StatusFromWin32(WriteFileAtomically(folder + "/" + fileName, sealed, 0600));
}

// Removes only the secret's own file; the machine key stays, even after the last secret is gone.
NTSTATUS RemoveSecret(const std::string& folder, const std::string& fileName) {
    return StatusFromWin32(RemoveFileDurably(folder + "/" + fileName));
}

}  // namespace secrets

}  // namespace platform
