// The entry points of the in-process server MailPlugin.so: the class objects of MailPlugin,
// MailConnection and MailMessage and their registration under HKCR\CLSID.
#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/core/guid.h"
#include "suite/mailplugin/mail_plugin.h"

namespace {

// Describes the registry tree CLSID\{class id}\InprocServer32 for each class. Registration and
// removal both use it, so a class added to the table is covered by both.
std::vector<platform::RegistryScriptKey> Script(const std::wstring& modulePath) {
    struct Class {
        const CLSID& clsid;
        const wchar_t* name;
    };
    const Class classes[] = {{CLSID_MailPlugin, L"MailPlugin Class"},
                             {CLSID_MailConnection, L"MailConnection Class"},
                             {CLSID_MailMessage, L"MailMessage Class"}};
    // The CLSID key is shared with the other COM classes of the machine, hence a kept key;
    // forceRemove is set only on the keys of these classes.
    platform::RegistryScriptKey clsidKey = platform::KeptKey(L"CLSID", {});
    for (const Class& c : classes) {
        platform::RegistryScriptKey server = platform::ScriptKey(L"InprocServer32", modulePath);
        // Apartment ties an object to the thread that made it, in line with the one-thread rule of
        // the interfaces.
        server.values = {{L"ThreadingModel", L"Apartment"}};
        platform::RegistryScriptKey classKey = platform::ScriptKey(platform::GuidText(c.clsid, true, true), c.name, {server});
        classKey.forceRemove = true;
        clsidKey.subkeys.push_back(classKey);
    }
    return {clsidKey};
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return MailPluginGetClassObject(clsid, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return MailPluginCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() {
    // The first argument is an address inside this module, the second the callback that receives
    // the module path.
    return platform::RegisterServerModule(reinterpret_cast<const void*>(&Script), &Script);
}

extern "C" HRESULT DllUnregisterServer() {
    return platform::UnregisterServerModule(reinterpret_cast<const void*>(&Script), &Script);
}
