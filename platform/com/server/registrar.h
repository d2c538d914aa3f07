#pragma once
// The registrar of in-process servers: DllRegisterServer writes its keys as a tree of
// RegistryScriptKey and DllUnregisterServer removes them again from the same tree.
//
// Writing: every key is made when missing (a key with forceRemove is first deleted whole, so
// that no value or subkey of an earlier registration survives), its default value and named
// values are written as REG_SZ, then its subkeys in order.
// Removal, by each key's `removal`:
//   kDelete         the key is deleted with everything below it;
//   kKeep           the key stays; its listed subkeys are removed by their own kinds;
//   kDeleteIfEmpty  its listed subkeys are removed, then the key too when nothing is left
//                   in it (no subkey, no value), so that what other servers keep there stays.
// A key that is already missing is no failure of the removal.
//
// Both return S_OK, or SELFREG_E_CLASS after the first registry failure (the keys written
// before it stay). The registry calls are the process's own, under its machine root.
#include <string>
#include <utility>
#include <vector>

#include "platform/core/winerror.h"
#include "platform/registry/registry_api.h"

namespace platform {

struct RegistryScriptKey {
    enum class Removal { kDelete, kKeep, kDeleteIfEmpty };

    std::wstring name;  // one key name, or a path with '\' for keys that are all of one kind
    bool hasDefault = false;
    std::wstring defaultValue;
    std::vector<std::pair<std::wstring, std::wstring>> values;
    std::vector<RegistryScriptKey> subkeys;
    Removal removal = Removal::kDelete;
    bool forceRemove = false;
};

// A key with a default value; the other members are set by the caller as needed.
RegistryScriptKey ScriptKey(std::wstring name, std::wstring defaultValue,
                            std::vector<RegistryScriptKey> subkeys = {});
// A key without a default value that is kept on removal (HKCR\CLSID, HKCR\AppID...).
RegistryScriptKey KeptKey(std::wstring name, std::vector<RegistryScriptKey> subkeys);

HRESULT RegisterScript(HKEY root, const std::vector<RegistryScriptKey>& keys);
HRESULT UnregisterScript(HKEY root, const std::vector<RegistryScriptKey>& keys);

// What DllRegisterServer and DllUnregisterServer do for a server whose keys `script` gives
// for its file, the shared object that holds `address` (one of the server's own objects):
// SELFREG_E_CLASS when that file cannot be told, else RegisterScript or UnregisterScript of
// HKEY_CLASSES_ROOT. Never throws (out of memory is E_OUTOFMEMORY).
using ServerScript = std::vector<RegistryScriptKey> (*)(const std::wstring& modulePath);
HRESULT RegisterServerModule(const void* address, ServerScript script);
HRESULT UnregisterServerModule(const void* address, ServerScript script);

// The absolute path of the shared object (or program) that holds `address`; empty when it
// cannot be told. A server passes the address of one of its own functions.
std::wstring ModuleFileOfAddress(const void* address);

}  // namespace platform
