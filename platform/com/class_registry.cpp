/*
 * Turns a class id into an object: CoCreateInstance gets the factory from CoGetClassObject, which
 * reads the server's path from the registry, opens the file or finds it already open, and calls
 * its DllGetClassObject. Open servers sit in one process-wide map under ServersLock, which is
 * dropped before the server is asked for its class object. Failures in the registry or in loading
 * also store a text for the calling thread. COM must be initialised on that thread before a
 * creation.
 */
#include "platform/com/class_registry.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/com/apartment.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"

namespace {

// One opened file. getClassObject is set in every entry of the map, since LoadServer refuses a
// file without it; canUnloadNow may be null.
struct LoadedServer {
    void* handle = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
};

// Never destroyed: a server may still be asked for objects while the process exits.
std::mutex& ServersLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Keyed by the UTF-8 path, so classes served by one file share one entry. Touch it only while
// holding ServersLock.
std::map<std::string, LoadedServer>& Servers() {
    static auto* servers = new std::map<std::string, LoadedServer>;
    return *servers;
}

thread_local std::wstring tLastFailure;

HRESULT Fail(HRESULT hr, const std::wstring& text) {
    tLastFailure = text;
    return hr;
}

std::wstring ClassText(REFCLSID clsid) { return platform::GuidText(clsid, true, true); }

// The registered file of the class, or a failure with its error info set.
HRESULT ServerPath(REFCLSID clsid, std::wstring* path) {
    std::wstring key = L"CLSID\\" + ClassText(clsid);
    HKEY classKey = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &classKey) != ERROR_SUCCESS)
        return Fail(REGDB_E_CLASSNOTREG, L"Class " + ClassText(clsid) + L" is not registered.");
    BYTE buffer[8192];
    DWORD size = sizeof(buffer);
    // With a null value name this reads the key's default value. A path too long for the buffer
    // fails here and is reported as no registered server.
    LSTATUS rc = RegGetValueW(classKey, L"InprocServer32", nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size);
    RegCloseKey(classKey);
    if (rc == ERROR_SUCCESS) *path = platform::RegStringText(buffer, size);
    if (rc != ERROR_SUCCESS || path->empty())
        return Fail(REGDB_E_CLASSNOTREG, L"Class " + ClassText(clsid) + L" has no in-process server registered.");
    return S_OK;
}

// The loaded server of `path`, opened now when it is not yet; a failure with its error info.
HRESULT LoadServer(REFCLSID clsid, const std::wstring& path, DllGetClassObjectFunction* getClassObject) {
    std::string file = platform::ToUtf8(path);
    // Held through dlopen, so two threads that need the same new file open it once. The mutex is
    // not recursive: code that runs while the file loads must not create objects through here.
    std::lock_guard<std::mutex> hold(ServersLock());
    auto found = Servers().find(file);
    if (found != Servers().end()) {
        *getClassObject = found->second.getClassObject;
        return S_OK;
    }
    struct stat status {};
    // Checked ahead of dlopen to tell a missing file from one that fails to load; a directory
    // counts as missing too.
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return Fail(CO_E_DLLNOTFOUND, L"The server " + path + L" of class " + ClassText(clsid) + L" does not exist.");
    // RTLD_NODELETE: a server's own copies of the platform keep process-wide state that is
    // made to last until the process ends (registry handles, its log), so releasing the
    // server drops the runtime's hold on it without unmapping that state from under itself.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = ::dlerror();
        return Fail(CO_E_ERRORINDLL, L"The server " + path + L" of class " + ClassText(clsid) +
                                         L" could not be loaded: " + platform::FromUtf8(why ? why : "") + L".");
    }
    LoadedServer server;
    server.handle = handle;
    server.getClassObject = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle, "DllGetClassObject"));
    server.canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(handle, "DllCanUnloadNow"));
    if (!server.getClassObject) {
        ::dlclose(handle);
        return Fail(CO_E_ERRORINDLL,
                    L"The server " + path + L" of class " + ClassText(clsid) + L" has no DllGetClassObject.");
    }
    // Only a server with its entry point is recorded, so a failed load is tried afresh by the next
    // creation.
    Servers().emplace(file, server);
    *getClassObject = server.getClassObject;
    return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD classContext, void* serverInfo, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    tLastFailure.clear();
    if (serverInfo) return E_INVALIDARG;
    if (!platform::IsComInitialized()) return CO_E_NOTINITIALIZED;
    // Only the in-process bit counts: CLSCTX_ALL (23) contains it and passes, CLSCTX_LOCAL_SERVER
    // (4) alone does not.
    if ((classContext & CLSCTX_INPROC_SERVER) == 0)
        return Fail(REGDB_E_CLASSNOTREG, L"Class " + ClassText(clsid) + L" has no server of the kinds asked for.");
    std::wstring path;
    HRESULT hr = ServerPath(clsid, &path);
    if (FAILED(hr)) return hr;
    DllGetClassObjectFunction getClassObject = nullptr;
    hr = LoadServer(clsid, path, &getClassObject);
    if (FAILED(hr)) return hr;
    // Runs without the lock, so the server may create further objects itself. If
    // CoFreeUnusedLibraries closes the server in between, RTLD_NODELETE keeps this function
    // mapped.
    hr = getClassObject(clsid, riid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD classContext, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, classContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_NOINTERFACE;
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    std::wstring key = std::wstring(progId) + L"\\CLSID";
    BYTE buffer[256];
    DWORD size = sizeof(buffer);
    if (*progId == L'\0' ||
        RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return CO_E_CLASSSTRING;
    std::wstring text = platform::RegStringText(buffer, size);
    // 38 characters make a braced GUID: 32 hex digits, 4 hyphens and 2 braces.
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return CO_E_CLASSSTRING;
    return platform::ParseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }

void CoFreeUnusedLibraries() {
    std::lock_guard<std::mutex> hold(ServersLock());
    auto& servers = Servers();
    for (auto it = servers.begin(); it != servers.end();) {
        // Asked under the lock, so the answer must not involve a creation that comes back to this
        // map.
        if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
            ::dlclose(it->second.handle);
            it = servers.erase(it);
        } else {
            ++it;
        }
    }
}

namespace platform {

// The reference is to the thread's own string, which the next creation on this thread changes;
// copy it to keep the text.
const std::wstring& LastCreationFailure() { return tLastFailure; }

size_t LoadedServerCount() {
    std::lock_guard<std::mutex> hold(ServersLock());
    return Servers().size();
}

}  // namespace platform
