#include "platform/core/winerror.h"
#include "suite/mailplugin/plugin_objects.h"

using namespace mailplugin;

namespace {

HRESULT Create(REFCLSID clsid, REFIID iid, void** object) {
    if (clsid == CLSID_MailPlugin) return MakeObject<SmtpMailPlugin>(iid, object);
    if (clsid == CLSID_MailConnection) return MakeObject<SmtpMailConnection>(iid, object);
    if (clsid == CLSID_MailMessage) return MakeObject<SmtpMailMessage>(iid, object);
    if (object) *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// One class object per class, alive for the whole process; its references keep nothing alive,
// so they are not counted. LockServer keeps the module loaded.
class ClassObject final : public IClassFactory {
public:
    explicit constexpr ClassObject(const CLSID& clsid) : clsid_(clsid) {}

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
        return Create(clsid_, riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) ++ServerLocks();
        else if (ServerLocks() > 0) --ServerLocks();
        return S_OK;
    }

private:
    const CLSID& clsid_;
};

ClassObject pluginClass(CLSID_MailPlugin);
ClassObject connectionClass(CLSID_MailConnection);
ClassObject messageClass(CLSID_MailMessage);

}  // namespace

HRESULT MailPluginCreateInstance(REFCLSID clsid, REFIID iid, void** object) { return Create(clsid, iid, object); }

HRESULT MailPluginGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    ClassObject* found = clsid == CLSID_MailPlugin       ? &pluginClass
                         : clsid == CLSID_MailConnection ? &connectionClass
                         : clsid == CLSID_MailMessage    ? &messageClass
                                                         : nullptr;
    if (!found) return CLASS_E_CLASSNOTAVAILABLE;
    return found->QueryInterface(iid, object);
}

HRESULT MailPluginCanUnloadNow() { return LiveObjects() == 0 && ServerLocks() == 0 ? S_OK : S_FALSE; }
