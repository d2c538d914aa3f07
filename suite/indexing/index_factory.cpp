/*
 * A single static class object makes the administration objects; both creation paths accept only
 * CLSID_AdminIndexServer.
 */
#include "platform/com/server/server_module.h"
#include "platform/core/winerror.h"
#include "suite/indexing/index_factory.h"
#include "suite/indexing/index_objects.h"

namespace {

platform::ClassFactory<indexing::AdminIndexServerObject> adminClass;

}  // namespace

HRESULT IndexServerCreateInstance(REFCLSID clsid, REFIID iid, void** object) {
    if (clsid != CLSID_AdminIndexServer) {
        // COM callers may look at the out pointer after a failure, so it is nulled before another
        // class is refused.
        if (object) *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return adminClass.CreateInstance(nullptr, iid, object);
}

HRESULT IndexServerGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return platform::ClassObjectOf(clsid, CLSID_AdminIndexServer, adminClass, iid, object);
}

HRESULT IndexServerCanUnloadNow() { return platform::ServerCanUnloadNow(); }
