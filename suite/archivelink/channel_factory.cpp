#include <new>

#include "suite/archivelink/channel_object.h"

using namespace archivelink;

namespace {

// One class object for the process; its references keep nothing alive, so they are not
// counted. LockServer keeps the module loaded.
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
        return ArchiveServerChannelCreateInstance(CLSID_ArchiveServerChannel, riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) ++ServerLocks();
        else if (ServerLocks() > 0) --ServerLocks();
        return S_OK;
    }
};

ClassObject channelClass;

}  // namespace

HRESULT ArchiveServerChannelCreateInstance(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_ArchiveServerChannel) return CLASS_E_CLASSNOTAVAILABLE;
    auto* made = new (std::nothrow) ChannelObject();
    if (!made) return E_OUTOFMEMORY;
    HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

HRESULT ArchiveServerChannelGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_ArchiveServerChannel) return CLASS_E_CLASSNOTAVAILABLE;
    return channelClass.QueryInterface(iid, object);
}

HRESULT ArchiveServerChannelCanUnloadNow() { return LiveObjects() == 0 && ServerLocks() == 0 ? S_OK : S_FALSE; }
