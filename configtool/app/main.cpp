// Postvane: the settings dialog of the mail service. It takes no command line of its own (Qt's
// display options are accepted) and exits with 1 after OK, 2 after Cancel and 0 when its
// dialog cannot be made.
#include "configtool/dialogs/run.h"
#include "configtool/qtui/qt_dialog_system.h"
#include "platform/com/apartment.h"
#include "platform/core/no_dumps.h"

int main(int argc, char** argv) {
    // The dialog holds the SQL password while it is edited.
    platform::KeepProcessOutOfCoreDumps();
    CoInitialize(nullptr);
    int result = 0;
    {
        dlg::QtDialogSystem system(argc, argv);
        result = Run(system);
    }
    CoUninitialize();
    return result;
}
