// The entry points of the in-process server ArchiveLink.so: the class object of
// ArchiveServerChannel and its registration under HKCR\CLSID.
#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/core/guid.h"
#include "suite/archivelink/archive_server_channel.h"

namespace {

// Builds the key tree CLSID, then the class's GUID, then InprocServer32, whose text is the module
// path and whose ThreadingModel is Apartment.
std::vector<platform::RegistryScriptKey> Script(const std::wstring& modulePath) {
    platform::RegistryScriptKey server = platform::ScriptKey(L"InprocServer32", modulePath);
    server.values = {{L"ThreadingModel", L"Apartment"}};
    platform::RegistryScriptKey classKey = platform::ScriptKey(platform::GuidText(CLSID_ArchiveServerChannel, true, true),
                                                               L"ArchiveServerChannel Class", {server});
    // Set on the class's own key only. CLSID is shared with every other registered class, so it
    // goes through KeptKey instead.
    classKey.forceRemove = true;
    return {platform::KeptKey(L"CLSID", {classKey})};
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return ArchiveServerChannelGetClassObject(clsid, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return ArchiveServerChannelCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() {
    // Registering and unregistering pass the same Script, so a key added there is covered by both.
    return platform::RegisterServerModule(reinterpret_cast<const void*>(&Script), &Script);
}

extern "C" HRESULT DllUnregisterServer() {
    return platform::UnregisterServerModule(reinterpret_cast<const void*>(&Script), &Script);
}
