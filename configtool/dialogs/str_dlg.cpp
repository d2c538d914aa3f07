/*
 * Translates a dialog from the global string file and finds its context help there. LocalizeDialog
 * uses the untranslated caption as the section name for the controls' texts and returns the name
 * of the help section, which the caller passes to ShowDialogHelp when help is requested.
 */
#include "configtool/dialogs/str_dlg.h"

#include "configtool/dialogs/help_wnd.h"
#include "foundation/strings/ts_text.h"

namespace {

constexpr size_t kCaptionChars = 199;   // a caption buffer of 200
constexpr size_t kClassChars = 1000;
constexpr size_t kTextChars = 99;       // a window-text buffer of 100

// Tries the dialog's own section first and then the shared fallback section; null means that
// neither has the id.
const wchar_t* Lookup(int id, const CString& section, const wchar_t* fallback) {
    const StrFile& strings = GlobalStrFile();
    if (const wchar_t* text = strings.mpoGetString(id, section)) return text;
    return strings.mpoGetString(id, fallback);
}

}  // namespace

CString LocalizeDialog(dlg::DialogWindow& dialog) {
    // Copied before the caption is translated, because the template's text names the section:
    // "Postvane" leads to the help section "Postvane.Help".
    CString caption(dialog.Caption().substr(0, kCaptionChars));
    if (const wchar_t* text = GlobalStrFile().mpoGetString(0, caption)) dialog.SetCaption(text);
    std::vector<dlg::ChildWindow> children = dialog.Children();
    for (size_t i = 0; i < children.size(); ++i) LocalizeChildWindow(dialog, i, children[i], caption);
    return caption + L".Help";
}

BOOL LocalizeChildWindow(dlg::DialogWindow& dialog, size_t index, const dlg::ChildWindow& child,
                         const CString& caption) {
    const std::wstring className = child.className.substr(0, kClassChars);
    if (className == L"Edit" || className == L"SysTreeView32" || className == L"SysListView32") return TRUE;
    if (child.text.substr(0, kTextChars).empty()) return TRUE;
    // 0xFFFF is -1 cut to 16 bits. Static controls commonly share such an id, so it cannot pick
    // out one text.
    if (child.id == 0 || child.id == 0xFFFF || child.id == -1) return TRUE;
    if (const wchar_t* text = Lookup(child.id, caption, L"StrWnd")) dialog.SetChildText(index, text);
    return TRUE;
}

const wchar_t* DialogHelpText(const CString& helpSection, int id) { return Lookup(id, helpSection, L"StrWnd.Help"); }

void ShowDialogHelp(dlg::DialogSystem& system, dlg::DialogWindow& dialog, const CString& helpSection,
                    const dlg::HelpRequest& request) {
    if (request.contextType != dlg::HELPINFO_WINDOW) return;
    const wchar_t* text = DialogHelpText(helpSection, request.ctrlId);
    if (!text) return;
    HelpWnd bubble(system, dialog, text, request.mouse);
}
