#pragma once
// The settings dialog: the SQL user and password, the notification polling interval and the
// language of the mail service, with a language picker fed from the "Settings_*.lan" offer
// files of the string-file folder and the flags beside the program.
//
// The settings are read once, when the dialog opens. OK writes them (all or nothing) and, when
// the chosen language differs from the service's, sets the user's interface language and
// restarts the service; then the dialog ends and the message loop quits with 1. Cancel and the
// close box write nothing and quit with 2. An interval that is not a number from 1 to 3600, or
// a failed save, keeps the dialog open with nothing restarted. A password or server value that
// is stored but could not be read is left as stored, unless a new password was typed.
// Keyboard navigation (Tab, Enter, Escape) is the dialog system's.
#include <memory>
#include <string>
#include <vector>

#include "configtool/dialogs/language_entry.h"
#include "configtool/dialogs/str_dlg.h"
#include "configtool/ui/dialog_ui.h"
#include "foundation/registry/mail_settings.h"
#include "platform/atl/wiping_cstring.h"

class CMainDlg : public dlg::DialogHandler, public dlg::IdleHandler, public CStrDlg<CMainDlg> {
public:
    static constexpr int kMinInterval = 1;
    static constexpr int kMaxInterval = 3600;
    static constexpr wchar_t kServiceName[] = L"TesmiraDbServer";

    // `programFolder`: where the flag bitmaps are; empty for the program file's folder.
    explicit CMainDlg(dlg::DialogSystem& system, std::wstring programFolder = L"");

    bool OnInitDialog(dlg::DialogWindow& dialog) override;
    void OnCommand(dlg::DialogWindow& dialog, int id) override;
    void OnHelp(dlg::DialogWindow& dialog, const dlg::HelpRequest& request) override;
    bool OnIdle() override { return false; }

    void OnOK(dlg::DialogWindow& dialog);
    void mvReadUiLanguage();
    void mvLoadLanguageList();
    void mvFillLanguageCombo(dlg::DialogWindow& dialog);

    CString user;
    WipingCString password;
    int pollInterval = 0;
    MailSettings settings;
    CString language;
    CString serviceLanguage;
    CString server;
    std::vector<LanguageEntry> languages;
    std::shared_ptr<dlg::ImageList> flagImages;

private:
    void mvCancel(dlg::DialogWindow& dialog);
    bool mbReadInterval(dlg::DialogWindow& dialog, int& interval);

    dlg::DialogSystem& system_;
    std::wstring programFolder_;
    // Stored values that could not be read when the dialog opened.
    bool passwordUnread_ = false;
    bool serverUnread_ = false;
};

// The folder of the program file, without a trailing '/'.
std::wstring ProgramFolder();
