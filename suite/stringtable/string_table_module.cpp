// The entry points of the in-process server StringTableServer.so: the class object of
// StringTableServer and its registration under HKCR\CLSID.
#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/com/server/server_module.h"
#include "platform/core/guid.h"
#include "suite/stringtable/string_table_server.h"

namespace {

platform::FunctionClassFactory stringTableClass(&CreateStringTableServer);

std::vector<platform::RegistryScriptKey> Script(const std::wstring& modulePath) {
    platform::RegistryScriptKey server = platform::ScriptKey(L"InprocServer32", modulePath);
    server.values = {{L"ThreadingModel", L"Apartment"}};
    platform::RegistryScriptKey classKey =
        platform::ScriptKey(platform::GuidText(CLSID_StringTableServer, true, true), L"StringTableServer Class", {server});
    classKey.forceRemove = true;
    return {platform::KeptKey(L"CLSID", {classKey})};
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_StringTableServer) return CLASS_E_CLASSNOTAVAILABLE;
    return stringTableClass.QueryInterface(riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return platform::ServerCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() {
    std::wstring path = platform::ModuleFileOfAddress(&stringTableClass);
    if (path.empty()) return SELFREG_E_CLASS;
    return platform::RegisterScript(HKEY_CLASSES_ROOT, Script(path));
}

extern "C" HRESULT DllUnregisterServer() {
    return platform::UnregisterScript(HKEY_CLASSES_ROOT, Script(platform::ModuleFileOfAddress(&stringTableClass)));
}
