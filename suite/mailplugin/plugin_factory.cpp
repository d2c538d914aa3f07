/*
 * Turns a class id into one of three mail objects, either directly or by way of a class factory.
 * Both routes end in the same three maker functions, so an object is built alike whichever entry
 * point was used. The factories are module-level objects: a class lookup gives out an interface of
 * one of them and builds nothing.
 */
#include "platform/com/server/server_module.h"
#include "platform/core/winerror.h"
#include "suite/mailplugin/plugin_objects.h"

using namespace mailplugin;

namespace {

HRESULT MakePlugin(REFIID iid, void** object) { return platform::NewServerObject<SmtpMailPlugin>(iid, object); }
HRESULT MakeConnection(REFIID iid, void** object) { return platform::NewServerObject<SmtpMailConnection>(iid, object); }
HRESULT MakeMessage(REFIID iid, void** object) { return platform::NewServerObject<SmtpMailMessage>(iid, object); }

// An unknown id clears the caller's pointer, if there is one, before the failure is returned. A
// further class needs a branch here and one in MailPluginGetClassObject, which keeps its own list.
HRESULT Create(REFCLSID clsid, REFIID iid, void** object) {
    if (clsid == CLSID_MailPlugin) return MakePlugin(iid, object);
    if (clsid == CLSID_MailConnection) return MakeConnection(iid, object);
    if (clsid == CLSID_MailMessage) return MakeMessage(iid, object);
    if (object) *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

platform::FunctionClassFactory pluginClass(&MakePlugin);
platform::FunctionClassFactory connectionClass(&MakeConnection);
platform::FunctionClassFactory messageClass(&MakeMessage);

}  // namespace

HRESULT MailPluginCreateInstance(REFCLSID clsid, REFIID iid, void** object) { return Create(clsid, iid, object); }

HRESULT MailPluginGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    platform::FunctionClassFactory* found = clsid == CLSID_MailPlugin       ? &pluginClass
                         : clsid == CLSID_MailConnection ? &connectionClass
                         : clsid == CLSID_MailMessage    ? &messageClass
                                                         : nullptr;
    if (!found) return CLASS_E_CLASSNOTAVAILABLE;
    // The iid asked for here is one of the factory's interfaces, not one of the mail object's.
    return found->QueryInterface(iid, object);
}

HRESULT MailPluginCanUnloadNow() { return platform::ServerCanUnloadNow(); }
