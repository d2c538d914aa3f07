// The entry points of the in-process server TesmiraIndexing.so, which serves the indexing
// service's administration class.
#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/core/guid.h"
#include "suite/indexing/index_factory.h"

namespace {

std::vector<platform::RegistryScriptKey> Script() {
    // The address of this function lies inside the server library, so the lookup finds the
    // library's own file and not the host program's.
    platform::RegistryScriptKey server =
        platform::ScriptKey(L"InprocServer32", platform::ModuleFileOfAddress(reinterpret_cast<const void*>(&Script)));
    // "Both" lets COM create the object directly in a single-threaded or a multithreaded
    // apartment.
    server.values = {{L"ThreadingModel", L"Both"}};
    platform::RegistryScriptKey classKey =
        platform::ScriptKey(platform::GuidText(CLSID_AdminIndexServer, true, true), L"AdminIndexServer", {server});
    classKey.forceRemove = true;
    // CLSID is shared with other classes, so it is marked as kept, while the class's own key below
    // it is marked for forced removal.
    return {platform::KeptKey(L"CLSID", {classKey})};
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return IndexServerGetClassObject(clsid, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return IndexServerCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() { return platform::RegisterScript(HKEY_CLASSES_ROOT, Script()); }

// Uses the same script as registration, so both name the same keys.
extern "C" HRESULT DllUnregisterServer() { return platform::UnregisterScript(HKEY_CLASSES_ROOT, Script()); }
