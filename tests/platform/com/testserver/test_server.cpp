/*
 * Implements the test server and exports the entry points COM expects of an in-process server. A
 * creation arrives at DllGetClassObject, which matches the class id and answers with counterClass,
 * the factory for TestCounter objects. Registration and removal are given the same Script, so both
 * work from one description of the keys.
 */
#include "tests/platform/com/testserver/test_server.h"

#include <cstdlib>

#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/com/server/server_module.h"
#include "platform/com/server/server_object.h"
#include "platform/core/guid.h"

namespace {

class TestCounter final : public platform::ServerObject<ITestCounter> {
public:
    HRESULT Next(LONG* value) override {
        *value = ++next_;
        return S_OK;
    }

private:
    LONG next_ = 0;
};

platform::ClassFactory<TestCounter> counterClass;

std::vector<platform::RegistryScriptKey> Script(const std::wstring& modulePath) {
    using platform::RegistryScriptKey;
    std::wstring clsid = platform::GuidText(CLSID_TestCounter, true, true);
    RegistryScriptKey server = platform::ScriptKey(L"InprocServer32", modulePath);
    server.values = {{L"ThreadingModel", L"Apartment"}};
    RegistryScriptKey classKey =
        platform::ScriptKey(clsid, L"Test Counter", {server, platform::ScriptKey(L"ProgID", L"Tesmira.TestCounter.1")});
    // Empties the class key on re-registration, so subkeys of an earlier one do not linger. Its
    // parent CLSID is shared with other classes and therefore a KeptKey.
    classKey.forceRemove = true;
    return {platform::ScriptKey(L"Tesmira.TestCounter.1", L"Test Counter", {platform::ScriptKey(L"CLSID", clsid)}),
            platform::KeptKey(L"CLSID", {classKey})};
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return platform::ClassObjectOf(clsid, CLSID_TestCounter, counterClass, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return platform::ServerCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() {
    // Tested before anything is written, so a refused registration leaves the registry unchanged.
    if (std::getenv("TESMIRA_TEST_REFUSE_REGISTRATION")) return E_ACCESSDENIED;
    return platform::RegisterServerModule(&counterClass, &Script);
}

extern "C" HRESULT DllUnregisterServer() { return platform::UnregisterServerModule(&counterClass, &Script); }
