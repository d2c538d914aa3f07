#include "platform/core/winerror.h"
#include "suite/indexing/index_factory.h"
#include "suite/indexing/index_objects.h"

using namespace indexing;

namespace {

// The class object, alive for the whole process; its references keep nothing alive, so they
// are not counted. LockServer keeps the module loaded.
class ClassObject final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object) *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return MakeObject<AdminIndexServerObject>(riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) ++ServerLocks();
        else if (ServerLocks() > 0) --ServerLocks();
        return S_OK;
    }
};

ClassObject adminClass;

}  // namespace

HRESULT IndexServerCreateInstance(REFCLSID clsid, REFIID iid, void** object) {
    if (clsid != CLSID_AdminIndexServer) {
        if (object) *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return MakeObject<AdminIndexServerObject>(iid, object);
}

HRESULT IndexServerGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_AdminIndexServer) return CLASS_E_CLASSNOTAVAILABLE;
    return adminClass.QueryInterface(iid, object);
}

HRESULT IndexServerCanUnloadNow() { return LiveObjects() == 0 && ServerLocks() == 0 ? S_OK : S_FALSE; }
