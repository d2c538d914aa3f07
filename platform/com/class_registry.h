#pragma once
// Object creation through the class registry, for in-process servers.
//
// A class is registered under HKEY_CLASSES_ROOT\CLSID\{clsid}; its InprocServer32 key's
// default value names the shared object that serves it. The first creation of one of its
// classes opens that object with dlopen (RTLD_NOW | RTLD_LOCAL), so that its copies of every
// library it carries stay its own, and asks its DllGetClassObject for the class object. The
// object stays loaded until CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK;
// then the runtime lets it go, and the next creation opens it again (its code and its
// process-wide state stay mapped, as they are made to last until the process ends).
// There are no local or remote servers here: a request whose class context has no in-process
// server kind fails as for a class without such a server.
//
// Failures come back as HRESULTs, never as a crash, and every failure of the registry or of
// the shared object also leaves a text that says which class, which file and what went wrong
// (platform::LastCreationFailure; the thread's error info is left alone, since a caller may be
// about to raise one of its own):
//   REGDB_E_CLASSNOTREG  the class, or its InprocServer32 key or path, is not registered
//   CO_E_DLLNOTFOUND     the registered file does not exist
//   CO_E_ERRORINDLL      the file cannot be loaded as a shared object, or it has no
//                        DllGetClassObject
//   CO_E_NOTINITIALIZED  the calling thread has not initialised COM
// and the class object's own results otherwise (CLASS_E_CLASSNOTAVAILABLE, E_NOINTERFACE,
// CLASS_E_NOAGGREGATION...). All calls may be made from any thread.
#include <string>

#include "platform/com/unknown.h"
#include "platform/core/guid.h"
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

// Class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                    CLSCTX_REMOTE_SERVER;  // 23

inline constexpr HRESULT CO_E_DLLNOTFOUND = hr_of(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = hr_of(0x800401F9);
inline constexpr HRESULT SELFREG_E_CLASS = hr_of(0x80040201);

// The entry points of an in-process server, exported with C linkage under these names.
extern "C" {
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();
}

// The class object of `clsid` (usually IClassFactory). `serverInfo` must be null.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD classContext, void* serverInfo, REFIID riid, void** object);
// A new object of `clsid`, asked for `riid`, made by the class object's CreateInstance.
// E_POINTER for a null `object`; *object is null on every failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD classContext, REFIID riid, void** object);
// The CLSID of HKEY_CLASSES_ROOT\<progId>\CLSID. CO_E_CLASSSTRING when the ProgID is not
// registered or its CLSID is not a braced GUID; E_INVALIDARG for null arguments.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
// Puts an object into its running state. In-process objects run from their creation, so this
// is S_OK for any object; E_INVALIDARG for null.
HRESULT OleRun(IUnknown* object);
// Unloads every shared object opened for a creation whose DllCanUnloadNow answers S_OK (one
// without that entry point stays loaded).
void CoFreeUnusedLibraries();

namespace platform {

// The text of the calling thread's last creation that failed in the registry or the shared
// object; empty when its last creation did not (a creation clears it as it starts).
const std::wstring& LastCreationFailure();
// How many server files creations have opened and not yet unloaded (for tests and tools).
size_t LoadedServerCount();

}  // namespace platform
