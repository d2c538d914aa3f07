/*
 * Creates link objects, either directly or through one static class object. The class object's
 * function comes back to the direct call with the class id filled in, so both ways end in the same
 * construction.
 */
#include "platform/com/server/server_module.h"
#include "suite/archivelink/channel_object.h"

using namespace archivelink;

namespace {

HRESULT MakeChannel(REFIID iid, void** object) {
    return ArchiveServerChannelCreateInstance(CLSID_ArchiveServerChannel, iid, object);
}

platform::FunctionClassFactory channelClass(&MakeChannel);

}  // namespace

HRESULT ArchiveServerChannelCreateInstance(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The result was nulled first, so a refused class leaves null behind.
    if (clsid != CLSID_ArchiveServerChannel) return CLASS_E_CLASSNOTAVAILABLE;
    return platform::NewServerObject<ChannelObject>(iid, object);
}

HRESULT ArchiveServerChannelGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return platform::ClassObjectOf(clsid, CLSID_ArchiveServerChannel, channelClass, iid, object);
}

HRESULT ArchiveServerChannelCanUnloadNow() { return platform::ServerCanUnloadNow(); }
