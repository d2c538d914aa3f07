/*
 * Writes trees of RegistryScriptKey into the registry and takes them out again. The module
 * functions find the file that holds an address, let the server's script build its tree for that
 * path, and pass the tree to RegisterScript or UnregisterScript. Those go through the top-level
 * keys in order, and Write or Remove recurses from there, opening each key relative to its
 * parent's handle. A failure at any depth ends the walk, and nothing already done is rolled back.
 */
#include "platform/com/server/registrar.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <memory>

#include "platform/com/class_registry.h"
#include "platform/core/utf16.h"

namespace platform {

namespace {

// Owns one registry handle and closes it at scope end. Call out() on an empty Key only, as a
// handle already held would be overwritten and leaked.
class Key {
public:
    Key() = default;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    std::string bytes = RegStringBytes(text);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

bool Write(HKEY parent, const RegistryScriptKey& script) {
    if (script.forceRemove) {
        LSTATUS rc = RegDeleteTreeW(parent, script.name.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return false;
    }
    Key key;
    if (RegCreateKeyExW(parent, script.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr) !=
        ERROR_SUCCESS)
        return false;
    // A null name addresses the key's default value.
    if (script.hasDefault && SetText(key.get(), nullptr, script.defaultValue) != ERROR_SUCCESS) return false;
    for (const auto& [name, text] : script.values)
        if (SetText(key.get(), name.c_str(), text) != ERROR_SUCCESS) return false;
    for (const RegistryScriptKey& subkey : script.subkeys)
        if (!Write(key.get(), subkey)) return false;
    return true;
}

// A failed query counts as not empty, so a key whose content is unknown is kept.
bool IsEmpty(HKEY key) {
    DWORD subkeys = 0;
    DWORD values = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS)
        return false;
    return subkeys == 0 && values == 0;
}

bool Remove(HKEY parent, const RegistryScriptKey& script) {
    if (script.removal == RegistryScriptKey::Removal::kDelete) {
        // The whole tree goes, including subkeys the script doesn't list.
        LSTATUS rc = RegDeleteTreeW(parent, script.name.c_str());
        return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    }
    // Declared outside the block so that the key's handle is closed before the key itself is
    // deleted.
    bool empty = false;
    {
        Key key;
        LSTATUS rc = RegOpenKeyExW(parent, script.name.c_str(), 0, KEY_ALL_ACCESS, key.out());
        if (rc == ERROR_FILE_NOT_FOUND) return true;
        if (rc != ERROR_SUCCESS) return false;
        for (const RegistryScriptKey& subkey : script.subkeys)
            if (!Remove(key.get(), subkey)) return false;
        // Counted after the listed subkeys are gone: if the script lists A and another server
        // added B, one subkey remains and the key stays.
        empty = script.removal == RegistryScriptKey::Removal::kDeleteIfEmpty && IsEmpty(key.get());
    }
    if (!empty) return true;
    LSTATUS rc = RegDeleteKeyW(parent, script.name.c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace

// hasDefault is set even for an empty text, so an empty default value is still written. Removal
// stays kDelete.
RegistryScriptKey ScriptKey(std::wstring name, std::wstring defaultValue, std::vector<RegistryScriptKey> subkeys) {
    RegistryScriptKey key;
    key.name = std::move(name);
    key.hasDefault = true;
    key.defaultValue = std::move(defaultValue);
    key.subkeys = std::move(subkeys);
    return key;
}

// hasDefault stays false, so registering leaves a default value already on this shared key
// untouched.
RegistryScriptKey KeptKey(std::wstring name, std::vector<RegistryScriptKey> subkeys) {
    RegistryScriptKey key;
    key.name = std::move(name);
    key.subkeys = std::move(subkeys);
    key.removal = RegistryScriptKey::Removal::kKeep;
    return key;
}

HRESULT RegisterScript(HKEY root, const std::vector<RegistryScriptKey>& keys) {
    for (const RegistryScriptKey& key : keys)
        if (!Write(root, key)) return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT UnregisterScript(HKEY root, const std::vector<RegistryScriptKey>& keys) {
    for (const RegistryScriptKey& key : keys)
        if (!Remove(root, key)) return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT RegisterServerModule(const void* address, ServerScript script) {
    try {
        std::wstring path = ModuleFileOfAddress(address);
        // Checked before the script runs, so no key is written that names an empty path.
        if (path.empty()) return SELFREG_E_CLASS;
        return RegisterScript(HKEY_CLASSES_ROOT, script(path));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterServerModule(const void* address, ServerScript script) {
    try {
        return UnregisterScript(HKEY_CLASSES_ROOT, script(ModuleFileOfAddress(address)));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

std::wstring ModuleFileOfAddress(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
    // The loader may report a relative name, so it is resolved to an absolute one. With a null
    // buffer realpath allocates the result, which free must release.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(info.dli_fname, nullptr), &::free);
    if (!resolved) return {};
    return FromUtf8(resolved.get());
}

}  // namespace platform
