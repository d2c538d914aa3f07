// The entry points of the in-process server ArchiveLink.so: the class object of
// ArchiveServerChannel and its registration under HKCR\CLSID.
#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/core/guid.h"
#include "suite/archivelink/archive_server_channel.h"

namespace {

std::vector<platform::RegistryScriptKey> Script(const std::wstring& modulePath) {
    platform::RegistryScriptKey server = platform::ScriptKey(L"InprocServer32", modulePath);
    server.values = {{L"ThreadingModel", L"Apartment"}};
    platform::RegistryScriptKey classKey = platform::ScriptKey(platform::GuidText(CLSID_ArchiveServerChannel, true, true),
                                                               L"ArchiveServerChannel Class", {server});
    classKey.forceRemove = true;
    return {platform::KeptKey(L"CLSID", {classKey})};
}

std::wstring ThisModule() { return platform::ModuleFileOfAddress(reinterpret_cast<const void*>(&Script)); }

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return ArchiveServerChannelGetClassObject(clsid, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return ArchiveServerChannelCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() {
    std::wstring path = ThisModule();
    if (path.empty()) return SELFREG_E_CLASS;
    return platform::RegisterScript(HKEY_CLASSES_ROOT, Script(path));
}

extern "C" HRESULT DllUnregisterServer() { return platform::UnregisterScript(HKEY_CLASSES_ROOT, Script(ThisModule())); }
