#pragma once
// CHarklineModule, the library's module object: its AppID and the registration of its class,
// ProgIDs, AppID and type library in HKEY_CLASSES_ROOT. Registration first removes an older
// class key whole; removal keeps HKCR\AppID, HKCR\CLSID and HKCR\TypeLib and what other
// servers keep in them.
#include <string>
#include <vector>

#include "platform/com/server/registrar.h"

// {BE918D70-566B-49CE-8468-199EB0FC1583}
inline constexpr GUID APPID_Harkline = {0xBE918D70, 0x566B, 0x49CE, {0x84, 0x68, 0x19, 0x9E, 0xB0, 0xFC, 0x15, 0x83}};

class CHarklineModule {
public:
    // The keys for the library at `modulePath`, in the order they are written: the AppID
    // script, the class script, the type library.
    static std::vector<platform::RegistryScriptKey> moRegistryScript(const std::wstring& modulePath);
    static HRESULT mhRegisterServer();
    static HRESULT mhUnregisterServer();
};
