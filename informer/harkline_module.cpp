/*
 * Builds the registry script of a COM server and exports the four entry points of its library.
 * Registering and unregistering both pass through CHarklineModule, which gives the platform's
 * registrar the same class factory and the same script builder. Class requests use that factory
 * too but do not need the script. The script's keys refer to each other by text: both ProgIDs lead
 * to the class id, and the class key leads back to them, to the AppID and to the type library.
 */
#include "informer/harkline_module.h"

#include "informer/c_harker.h"
#include "platform/com/class_registry.h"
#include "platform/core/guid.h"

using platform::KeptKey;
using platform::RegistryScriptKey;
using platform::ScriptKey;

namespace {

constexpr wchar_t kClassName[] = L"Harker Class";
constexpr wchar_t kProgId[] = L"Harkline.Harker.1";
constexpr wchar_t kIndependentProgId[] = L"Harkline.Harker";
constexpr wchar_t kTypeLibraryHelp[] = L"Harkline 1.0 Type Library";

platform::ClassFactory<CHarker> harkerClass;

// The script uses each id both as a key name and as a value that points to that key, so the two
// must be the same text.
std::wstring Braced(const GUID& guid) { return platform::GuidText(guid, true, true); }

std::wstring FolderOf(const std::wstring& path) {
    size_t slash = path.rfind(L'/');
    // A path without a slash gives an empty folder; "/opt/hk/lib.so" gives "/opt/hk".
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

std::vector<RegistryScriptKey> CHarklineModule::moRegistryScript(const std::wstring& modulePath) {
    const std::wstring appId = Braced(APPID_Harkline);
    const std::wstring clsid = Braced(CLSID_Harker);
    const std::wstring libid = Braced(LIBID_HarklineLib);

    RegistryScriptKey dllKey = ScriptKey(L"Harkline.DLL", L"");
    // Only the named AppID value belongs in this key, so it gets no default value.
    dllKey.hasDefault = false;
    dllKey.values = {{L"AppID", appId}};
    RegistryScriptKey appIds = KeptKey(L"AppID", {ScriptKey(appId, L"Harkline"), dllKey});

    RegistryScriptKey server = ScriptKey(L"InprocServer32", modulePath);
    // Declares that an object is called on its own apartment's thread; the socket manager takes no
    // lock and counts on that.
    server.values = {{L"ThreadingModel", L"Apartment"}};
    RegistryScriptKey classKey = ScriptKey(clsid, kClassName,
                                           {ScriptKey(L"ProgID", kProgId),
                                            ScriptKey(L"VersionIndependentProgID", kIndependentProgId), server,
                                            ScriptKey(L"AppID", appId), ScriptKey(L"TypeLib", libid)});
    classKey.forceRemove = true;

    // The type library's own registration: its version key with the help string, its file
    // for the platform, its flags and help folder; the library's key goes when no other
    // version is left in it.
    RegistryScriptKey version = ScriptKey(L"1.0", kTypeLibraryHelp,
                                          {KeptKey(L"0", {ScriptKey(L"win64", modulePath)}), ScriptKey(L"FLAGS", L"0"),
                                           ScriptKey(L"HELPDIR", FolderOf(modulePath))});
    // The index relies on the "0" key staying first in the list above; a subkey put before it
    // would get this removal mode instead.
    version.subkeys[0].removal = RegistryScriptKey::Removal::kDelete;
    RegistryScriptKey library = KeptKey(libid, {version});
    library.removal = RegistryScriptKey::Removal::kDeleteIfEmpty;

    return {appIds,
            ScriptKey(kProgId, kClassName, {ScriptKey(L"CLSID", clsid)}),
            ScriptKey(kIndependentProgId, kClassName, {ScriptKey(L"CLSID", clsid), ScriptKey(L"CurVer", kProgId)}),
            KeptKey(L"CLSID", {classKey}),
            KeptKey(L"TypeLib", {library})};
}

HRESULT CHarklineModule::mhRegisterServer() { return platform::RegisterServerModule(&harkerClass, &moRegistryScript); }

HRESULT CHarklineModule::mhUnregisterServer() {
    return platform::UnregisterServerModule(&harkerClass, &moRegistryScript);
}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return platform::ClassObjectOf(clsid, CLSID_Harker, harkerClass, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return platform::ServerCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() { return CHarklineModule::mhRegisterServer(); }

extern "C" HRESULT DllUnregisterServer() { return CHarklineModule::mhUnregisterServer(); }
