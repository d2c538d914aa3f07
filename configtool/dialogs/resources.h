#pragma once
// The configuration tool's resources: the two dialog templates with their control ids, and the
// ids of its texts in section "TS" of its string file.
#include "configtool/ui/dialog_ui.h"

inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDD_MAINDLG = 129;
inline constexpr int IDB_DEFAULTFLAG = 201;
inline constexpr int IDB_FLAGMASK = 202;
inline constexpr int IDD_RESTARTSERVICE = 203;

inline constexpr int IDC_SQLGROUP = 1000;
inline constexpr int IDC_USER = 1001;
inline constexpr int IDC_PASSWORD = 1002;
inline constexpr int IDC_USERLABEL = 1003;
inline constexpr int IDC_PASSWORDLABEL = 1004;
inline constexpr int IDC_POLLSPIN = 1005;
inline constexpr int IDC_POLLINTERVAL = 1006;
inline constexpr int IDC_POLLLABEL = 1007;
inline constexpr int IDC_LANGUAGE = 1008;
inline constexpr int IDC_LANGUAGELABEL = 1009;
inline constexpr int IDC_INFO = 1010;

// Texts of section "TS", with their built-in English.
inline constexpr int kTsSaveFailed = 0;          // "Failed to save settings!"
inline constexpr int kTsStopping = 1;            // "Stopping mailservice..."
inline constexpr int kTsStarting = 2;            // "Starting mailservice..."
inline constexpr int kTsRestartFailed = 3;       // "The mail service could not be restarted."

// The settings dialog, 252 x 161 dialog units.
const dlg::DialogTemplate& MainDialogTemplate();
// The restart dialog, 200 x 41 dialog units, without caption.
const dlg::DialogTemplate& RestartDialogTemplate();
