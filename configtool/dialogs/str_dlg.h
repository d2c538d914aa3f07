#pragma once
// Localisation and context help of the configuration tool's dialogs, from the program's global
// string file. A dialog's template caption names its section: the caption is text 0 of that
// section, a control's text is its id there (else in "StrWnd"), and its help text is its id in
// "<caption>.Help" (else in "StrWnd.Help"). Edit boxes, tree and list views, controls without
// template text and controls with id 0, 0xFFFF or -1 keep their texts. Missing texts leave the
// template's and show no help.
#include "configtool/ui/dialog_ui.h"
#include "platform/atl/cstring.h"

// Localises `dialog` and returns its help section ("<caption>.Help").
CString LocalizeDialog(dlg::DialogWindow& dialog);

// Localises one child of the dialog whose template caption is `caption`. Always TRUE, as the
// window enumeration's callback.
BOOL LocalizeChildWindow(dlg::DialogWindow& dialog, size_t index, const dlg::ChildWindow& child,
                         const CString& caption);

// The help text of control `id`, or null.
const wchar_t* DialogHelpText(const CString& helpSection, int id);

// WM_HELP of a dialog: the bubble with the control's help text at the mouse, when there is one.
void ShowDialogHelp(dlg::DialogSystem& system, dlg::DialogWindow& dialog, const CString& helpSection,
                    const dlg::HelpRequest& request);

// The mixin of each dialog class T.
template <class T>
class CStrDlg {
public:
    // WM_INITDIALOG: localises the dialog. The message stays unhandled so that T's own
    // initialisation runs next.
    bool OnInitDialog(dlg::DialogWindow& dialog) {
        helpSection = LocalizeDialog(dialog);
        return false;
    }
    void OnHelpRequest(dlg::DialogSystem& system, dlg::DialogWindow& dialog, const dlg::HelpRequest& request) {
        ShowDialogHelp(system, dialog, helpSection, request);
    }

    CString helpSection;
};
