// regsvr32 [/u] [/s] FILE: loads an in-process server and calls its DllRegisterServer (or, with
// /u, DllUnregisterServer), so that it writes (or removes) its classes in the registry of the
// machine root. Flags may also begin with '-' and are read in any case. /s prints nothing.
// An argument longer than two characters is always the file, so absolute paths need no care.
//
// Exit codes: 0 done, 1 bad arguments, 2 COM could not be initialised, 3 the file could not be
// loaded, 4 it lacks the entry point, 5 the entry point failed.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <strings.h>

#include "platform/com/apartment.h"
#include "platform/com/class_registry.h"

namespace {

enum Exit { kDone = 0, kFailArgs = 1, kFailOle = 2, kFailLoad = 3, kFailEntry = 4, kFailReg = 5 };

bool silent = false;

void Say(FILE* stream, const std::string& text) {
    if (!silent) std::fprintf(stream, "%s\n", text.c_str());
}

int Usage(const std::string& problem) {
    Say(stderr, problem + "\n\nUsage: regsvr32 [/u] [/s] dllname\n/u - Unregister server\n/s - Silent; display no "
                          "message boxes");
    return kFailArgs;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    std::string file;
    std::string badFlag;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A flag is one letter after '/' or '-'; anything longer is a file (paths begin with '/').
        if (arg.size() == 2 && (arg[0] == '/' || arg[0] == '-')) {
            if (strcasecmp(arg.c_str() + 1, "u") == 0) unregister = true;
            else if (strcasecmp(arg.c_str() + 1, "s") == 0) silent = true;
            else if (badFlag.empty()) badFlag = arg;
        } else if (file.empty()) {
            file = arg;
        } else {
            return Usage("Only one DLL name may be given: " + arg);
        }
    }
    if (!badFlag.empty()) return Usage("Unrecognized flag: " + badFlag);
    if (file.empty()) return Usage("No DLL name specified.");

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        Say(stderr, "COM could not be initialised.");
        return kFailOle;
    }
    // The server writes its own path into the registry, so it is loaded by its absolute path.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(file.c_str(), nullptr), &::free);
    void* module = resolved ? ::dlopen(resolved.get(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!module) {
        const char* why = resolved ? ::dlerror() : "No such file.";
        Say(stderr, "The module \"" + file + "\" failed to load.\n\n" + (why ? why : ""));
        CoUninitialize();
        return kFailLoad;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto call = reinterpret_cast<DllRegisterServerFunction>(::dlsym(module, entry));
    int exitCode = kDone;
    if (!call) {
        Say(stderr, "The module \"" + file + "\" was loaded but the entry-point " + entry +
                        " was not found.\n\nMake sure that \"" + file + "\" is a valid DLL or OCX file and then try again.");
        exitCode = kFailEntry;
    } else if (HRESULT hr = call(); FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08x", static_cast<unsigned>(hr));
        Say(stderr, "The module \"" + file + "\" was loaded but the call to " + entry + " failed with error code " +
                        code + ".");
        exitCode = kFailReg;
    } else {
        Say(stdout, std::string(entry) + " in " + file + " succeeded.");
    }
    // The module stays loaded until the process ends: objects it made may still be alive.
    CoUninitialize();
    return exitCode;
}
