#pragma once
// The table of open key handles and the predefined root keys. Internal to the registry
// layer. A handle value is never given out twice, so a closed handle stays invalid for good.
// Thread-safe.
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/hive.h"
#include "platform/registry/registry_api.h"

namespace platform::registry {

struct KeyRef {
    std::shared_ptr<Hive> hive;
    KeyId id = 0;
    REGSAM access = 0;
    bool predefined = false;
};

// Finds the key behind a handle. A predefined key opens its hive (under the current machine
// root) and has every right; ERROR_INVALID_HANDLE for anything else that is not open.
LONG ResolveKey(HKEY handle, KeyRef* out);
// Registers an open key and returns its new handle.
HKEY AddHandle(KeyRef ref);
// ERROR_INVALID_HANDLE when the handle is not open.
LONG RemoveHandle(HKEY handle);
bool IsPredefinedKey(HKEY handle);

// The rights a request stands for: generic rights become key rights, view flags are dropped.
REGSAM NormaliseAccess(REGSAM requested);

// Splits a subkey path at '\'. A null or empty path gives no parts; a single trailing '\' is
// allowed. ERROR_BAD_PATHNAME for a leading '\' or an empty part, ERROR_INVALID_PARAMETER for
// a part longer than a key name may be.
LONG SplitKeyPath(const wchar_t* path, std::vector<std::wstring>* parts);

}  // namespace platform::registry
