// TesmiraDbServer: the vault-database service. See dbserver/service/service_module.h.
#include <cstdio>
#include <string>

#include "dbserver/app/mail_thread_composition.h"
#include "dbserver/mainthread/mail_thread_start.h"
#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/service/service_module.h"
#include "dbserver/workers/worker_host.h"
#include "platform/core/no_dumps.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"

int main(int argc, char** argv) {
    // The service holds the SQL password, the card lists' logins and the scopes' passwords.
    platform::KeepProcessOutOfCoreDumps();
    // The switches are looked for in the arguments only, never in the program's own path.
    std::wstring commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += L' ';
        commandLine += platform::FromUtf8(argv[i]);
    }
    SetMailThreadPartsFactory(MakeProgramMailThreadParts);
    g_Module.mvSetMailThreadStarter(BeginMailThread);

    // Every database object holds the module's lock from here on, and so does each worker
    // thread of a plain process for its life: the process ends when the count falls to zero.
    InstallServiceModuleLock();
    int code = wWinMain(nullptr, nullptr, commandLine.data(), 0);
    // The stop has told the command reflectors' workers to end; wait for them before the
    // process goes (a worker that overstays the budget finds its reflector still there).
    ASCommandReflectors::mbShutdown();
    InstallServiceModuleLock(false);
    if (code == 0) return 0;
    // An exit status keeps 8 bits: show the whole code, and never let a failure read as 0.
    std::fprintf(stderr, "TesmiraDbServer: failed with code 0x%08X (%d)\n", static_cast<unsigned>(code), code);
    // A hive it could not read is named with its fix (the administrator's to make: it is
    // never replaced).
    if (const std::string hive = platform::RegistryHiveProblem(); !hive.empty())
        std::fprintf(stderr, "TesmiraDbServer: %s\n", hive.c_str());
    return (code & 0xFF) ? (code & 0xFF) : 1;
}
