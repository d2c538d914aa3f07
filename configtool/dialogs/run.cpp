#include "configtool/dialogs/run.h"

#include "configtool/dialogs/main_dlg.h"
#include "configtool/dialogs/resources.h"
#include "foundation/strings/ts_text.h"

int Run(dlg::DialogSystem& system, const std::wstring& programFolder) {
    CMainDlg dialog(system, programFolder);
    // Without a string file the dialogs show their template texts.
    LoadGlobalStrings(nullptr, nullptr);
    dlg::DialogWindow* window = system.CreateModeless(MainDialogTemplate(), dialog);
    if (!window) return 0;
    system.Show(*window);
    return system.RunMessageLoop(&dialog);
}
