// The entry points of the in-process server StringTableServer.so: the class object of
// StringTableServer and its registration under HKCR\CLSID.
#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/com/server/server_module.h"
#include "platform/core/guid.h"
#include "suite/stringtable/string_table_server.h"

namespace {

// The same factory object serves activation in DllGetClassObject and both registration calls.
platform::FunctionClassFactory stringTableClass(&CreateStringTableServer);

std::vector<platform::RegistryScriptKey> Script(const std::wstring& modulePath) {
    platform::RegistryScriptKey server = platform::ScriptKey(L"InprocServer32", modulePath);
    // Apartment makes COM create the object in a single-threaded apartment, which suits an object
    // made for one thread.
    server.values = {{L"ThreadingModel", L"Apartment"}};
    platform::RegistryScriptKey classKey =
        platform::ScriptKey(platform::GuidText(CLSID_StringTableServer, true, true), L"StringTableServer Class", {server});
    // Only the class's own key is marked for forced removal. CLSID above it is shared by all
    // registered COM classes and is therefore a kept key.
    classKey.forceRemove = true;
    return {platform::KeptKey(L"CLSID", {classKey})};
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return platform::ClassObjectOf(clsid, CLSID_StringTableServer, stringTableClass, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return platform::ServerCanUnloadNow(); }

// Registering and unregistering pass the same script, so both work from one description of the
// keys.
extern "C" HRESULT DllRegisterServer() { return platform::RegisterServerModule(&stringTableClass, &Script); }

extern "C" HRESULT DllUnregisterServer() { return platform::UnregisterServerModule(&stringTableClass, &Script); }
