// The entry points of FuzzIndexing.so, a stand-in for the indexing service's administration
// class that the command-handler fuzz target registers in its machine root: it keeps no
// catalog and writes no file; each call answers as the script of the current request says
// (cmd_handler_script.h), which the target hands to its class object before each request.
#include <cstdlib>
#include <string>

#include "platform/com/class_registry.h"
#include "platform/com/server/registrar.h"
#include "platform/com/server/server_module.h"
#include "platform/core/guid.h"
#include "platform/core/utf16.h"
#include "suite/indexing/index_admin.h"
#include "suite/indexing/index_object.h"
#include "tests/fuzz/cmd_handler_script.h"

namespace {

using indexing::IndexObject;
using indexing::OutText;
using indexing::ReportError;

// The script and the calls made on index objects since it was set; one request runs at a
// time.
FuzzScript gScript;
// Shared by the admin, catalog and scope objects, so the script's failure number counts calls
// across all of them in the order they arrive.
unsigned gCalls = 0;

// Counts a call on an index object; the call the script names fails.
HRESULT Call() {
    ++gCalls;
    // Counting starts at 1, so a field of 0 matches no call. The test is for equality: with 3,
    // calls 1 and 2 succeed, the third fails and the fourth succeeds again. The four-bit field
    // reaches call 15 at most.
    if (gCalls != gScript.Field(kIndexFailAt)) return S_OK;
    const HRESULT hr = gScript.Has(kFailNotFound) ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : E_FAIL;
    if (gScript.Has(kFailSilently)) {
        // Clears what an earlier failure may have left on this thread; otherwise the caller could
        // pick up that old text for this failure.
        SetErrorInfo(0, nullptr);
        return hr;
    }
    return ReportError(hr, L"Scripted failure of call " + std::to_wstring(gCalls) + L".");
}

// An answer the script gives by leaving out an "exists" flag. It is not counted itself; its
// callers have already gone through Call().
HRESULT NotFound(IDispatch** out) {
    if (out) *out = nullptr;
    return ReportError(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), L"Not found.");
}

class FakeScope;
class FakeCatalog;

// Hands out a new `Wanted`, or what the script puts in its place.
template <class Wanted, class Other>
HRESULT GiveObject(IDispatch** out, unsigned index = 0) {
    // Checked before the flags, so a null out pointer gives E_POINTER whatever the script says.
    if (!out) return E_POINTER;
    *out = nullptr;
    // Tested first, so kNullObjects wins when kWrongObjects is set as well.
    if (gScript.Has(kNullObjects)) return S_OK;
    // Both fake classes are constructed from an unsigned, which lets one stand in for the other
    // with the same index.
    if (gScript.Has(kWrongObjects)) return indexing::HandOut<Other>(out, index);
    return indexing::HandOut<Wanted>(out, index);
}

class FakeScope final : public IndexObject<IScopeAdm> {
public:
    // The index alone decides the texts: scope 1 has path "/srv/scope1", alias "Scope 1" and logon
    // "DOM\reader".
    explicit FakeScope(unsigned index) : index_(index) {}

    HRESULT SetLogonInfo(BSTR, BSTR) override { return Call(); }
    HRESULT get_Path(BSTR* path) override {
        // A scripted failure returns before the text is made.
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        return OutText(L"/srv/scope" + std::to_wstring(index_), path);
    }
    HRESULT put_Path(BSTR) override { return Call(); }
    HRESULT get_Alias(BSTR* alias) override {
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        return OutText(L"Scope " + std::to_wstring(index_), alias);
    }
    HRESULT put_Alias(BSTR) override { return Call(); }
    HRESULT get_Logon(BSTR* logon) override {
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        // Even indexes have an empty logon, so a list of two or more scopes shows both forms.
        return OutText(index_ % 2 ? L"DOM\\reader" : L"", logon);
    }
    HRESULT get_ExcludeScope(VARIANT_BOOL* exclude) override {
        // A null pointer is refused before Call(), so it does not use up a number in the failure
        // count.
        if (!exclude) return E_POINTER;
        *exclude = VARIANT_FALSE;
        return Call();
    }

private:
    unsigned index_;
};

// Lists scopes through a cursor: FindFirstScope and FindNextScope move position_ and report
// whether it is still below kScopeCount, and GetScope hands out a scope with that index. With a
// count of 2 the answers are true, true, false.
class FakeCatalog final : public IndexObject<ICatAdm> {
public:
    // Takes an index only so that GiveObject can build either class the same way; the value is
    // dropped.
    explicit FakeCatalog(unsigned) {}

    HRESULT AddScope(BSTR, VARIANT_BOOL, VARIANT, VARIANT, IDispatch** scope) override {
        // Cleared before the counted call, so the caller finds null after a scripted failure too.
        if (scope) *scope = nullptr;
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        return GiveObject<FakeScope, FakeCatalog>(scope);
    }
    HRESULT GetScopeByPath(BSTR, IDispatch** scope) override {
        if (scope) *scope = nullptr;
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        return GiveObject<FakeScope, FakeCatalog>(scope);
    }
    HRESULT GetScopeByAlias(BSTR, IDispatch** scope) override {
        if (scope) *scope = nullptr;
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        // Comes after Call(), so a scripted failure at this call takes precedence over "not
        // found".
        if (!gScript.Has(kAliasExists)) return NotFound(scope);
        return GiveObject<FakeScope, FakeCatalog>(scope);
    }
    HRESULT FindFirstScope(VARIANT_BOOL* found) override {
        // Starts the list again, so one catalog can be listed more than once.
        position_ = 0;
        return Found(found);
    }
    HRESULT FindNextScope(VARIANT_BOOL* found) override {
        ++position_;
        return Found(found);
    }
    HRESULT GetScope(IDispatch** scope) override {
        if (scope) *scope = nullptr;
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        // The cursor becomes the scope's index: the second scope found is "Scope 1".
        return GiveObject<FakeScope, FakeCatalog>(scope, position_);
    }
    // Not counted, so reading the name does not shift which call fails.
    HRESULT get_CatalogName(BSTR* name) override { return OutText(L"Scripted", name); }
    HRESULT get_CatalogLocation(BSTR* location) override {
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        // A folder of the run's machine root that nothing makes, so that removing it does nothing.
        const char* root = std::getenv("TESMIRA_ROOT");
        return OutText(platform::FromUtf8(root ? root : "") + L"/no-catalog-folder", location);
    }

private:
    HRESULT Found(VARIANT_BOOL* found) {
        if (!found) return E_POINTER;
        *found = VARIANT_FALSE;
        // The answer is already false here, so a failed call does not leave a true behind.
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        *found = position_ < gScript.Field(kScopeCount) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    unsigned position_ = 0;
};

class FakeAdmin final : public IndexObject<IAdminIndexServer> {
public:
    HRESULT put_MachineName(BSTR) override {
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        // The numbered failure is looked at first; this one then hits each further attempt to set
        // the name while the flag is on.
        if (gScript.Has(kMachineUnreachable))
            return ReportError(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), L"The machine cannot be reached.");
        return S_OK;
    }
    HRESULT get_MachineName(BSTR* machine) override { return OutText(L"", machine); }
    HRESULT AddCatalog(BSTR, BSTR, IDispatch** catalog) override {
        if (catalog) *catalog = nullptr;
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        // The caller may pass no out pointer: it then wants no object.
        return catalog ? GiveObject<FakeCatalog, FakeScope>(catalog) : S_OK;
    }
    HRESULT RemoveCatalog(BSTR, VARIANT_BOOL) override { return Call(); }
    HRESULT GetCatalogByName(BSTR, IDispatch** catalog) override {
        if (catalog) *catalog = nullptr;
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        if (!gScript.Has(kCatalogExists)) return NotFound(catalog);
        return GiveObject<FakeCatalog, FakeScope>(catalog);
    }
    HRESULT Start() override { return Call(); }
    HRESULT Stop() override { return Call(); }
    HRESULT IsRunning(VARIANT_BOOL* running) override {
        if (!running) return E_POINTER;
        *running = VARIANT_FALSE;
        // As in Found, the false set above stands when the call fails.
        if (HRESULT hr = Call(); FAILED(hr)) return hr;
        *running = gScript.Has(kServiceRunning) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
};

HRESULT CreateAdmin(REFIID riid, void** object) {
    // Fails before an object exists, so it is neither counted nor given an error text.
    if (gScript.Has(kIndexCreateFails)) return E_OUTOFMEMORY;
    return platform::NewServerObject<FakeAdmin>(riid, object);
}

// The class object, which also takes the script.
class ScriptedFactory final : public platform::FunctionClassFactory, public IFuzzIndexingScript {
public:
    constexpr ScriptedFactory() : FunctionClassFactory(&CreateAdmin) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        // Only the script interface is answered here. The cast matters because the class has two
        // bases, and the caller needs the address of the IFuzzIndexingScript part. No reference is
        // added, as the counts below are fixed.
        if (object && riid == uuidof<IFuzzIndexingScript>()) {
            *object = static_cast<IFuzzIndexingScript*>(this);
            return S_OK;
        }
        return FunctionClassFactory::QueryInterface(riid, object);
    }
    // The factory is a global that is not deleted through Release, so fixed counts are enough.
    // These overrides serve both base interfaces.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT SetScript(uint32_t bits) override {
        gScript.bits = bits;
        // Reset together with the bits, so that failure numbers count from the first call of the
        // new request.
        gCalls = 0;
        return S_OK;
    }
};

ScriptedFactory gFactory;

// Describes the registry entries: the class key under CLSID, with InprocServer32 naming this
// module's path. CLSID holds other classes too and is therefore a KeptKey, while forceRemove is
// set on this class's key alone.
std::vector<platform::RegistryScriptKey> Script(const std::wstring& modulePath) {
    platform::RegistryScriptKey server = platform::ScriptKey(L"InprocServer32", modulePath);
    platform::RegistryScriptKey classKey =
        platform::ScriptKey(platform::GuidText(CLSID_AdminIndexServer, true, true), L"AdminIndexServer", {server});
    classKey.forceRemove = true;
    return {platform::KeptKey(L"CLSID", {classKey})};
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    // The fuzz target comes through here with the IID of IFuzzIndexingScript and so reaches the
    // same factory that creates the admin objects; both use one gScript.
    return platform::ClassObjectOf(clsid, CLSID_AdminIndexServer, static_cast<IClassFactory&>(gFactory), riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return platform::ServerCanUnloadNow(); }

// Must run before the target asks for the class object, which COM looks up by its registered
// CLSID.
extern "C" HRESULT DllRegisterServer() { return platform::RegisterServerModule(&gFactory, Script); }

// Uses the same Script as registration, so both work on the same keys.
extern "C" HRESULT DllUnregisterServer() { return platform::UnregisterServerModule(&gFactory, Script); }
