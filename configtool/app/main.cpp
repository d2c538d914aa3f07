// Postvane: the settings dialog of the mail service. It takes no command line of its own (Qt's
// display options are accepted) and exits with 1 after OK, 2 after Cancel and 0 when its
// dialog cannot be made.
#include <cstdio>

#include "configtool/dialogs/run.h"
#include "configtool/qtui/qt_dialog_system.h"
#include "platform/com/apartment.h"
#include "platform/core/no_dumps.h"
#include "platform/registry/registry_api.h"

int main(int argc, char** argv) {
    // The dialog holds the SQL password while it is edited.
    platform::KeepProcessOutOfCoreDumps();
    // A hive it cannot read is refused before the dialog could show, and save over, settings
    // it never read: the file is named with its fix, and the dialog is not made.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        DWORD subKeys = 0;
        const LONG rc = RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
        const std::string hive = platform::RegistryHiveProblem();
        if (rc == ERROR_BADDB && !hive.empty()) {
            std::fprintf(stderr, "Postvane: %s\n", hive.c_str());
            return 0;
        }
    }
    CoInitialize(nullptr);
    int result = 0;
    {
        dlg::QtDialogSystem system(argc, argv);
        result = Run(system);
    }
    CoUninitialize();
    return result;
}
