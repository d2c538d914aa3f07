/*
 * Builds the two dialog templates as function-local statics, so each is made on the first call and
 * the returned reference stays valid from then on. The dialog code reaches the controls through
 * the ids given here.
 */
#include "configtool/dialogs/resources.h"

using namespace dlg;

// Rectangles are left, top, right and bottom: the user field {70, 20, 235, 34} is 165 wide and 14
// high. LocalizeChildWindow passes over controls whose text is empty.
const DialogTemplate& MainDialogTemplate() {
    static const DialogTemplate dialog{
        IDD_MAINDLG, L"Postvane", 252, 161, L"MS Sans Serif", 8, true, true,
        {
            {IDC_SQLGROUP, kButtonClass, L"SQL-Server Connection", BS_GROUPBOX, {7, 7, 245, 64}},
            {IDC_USERLABEL, kStaticClass, L"User:", 0, {16, 23, 66, 31}},
            {IDC_USER, kEditClass, L"", 0, {70, 20, 235, 34}},
            {IDC_PASSWORDLABEL, kStaticClass, L"Password:", 0, {16, 43, 66, 51}},
            {IDC_PASSWORD, kEditClass, L"", ES_PASSWORD, {70, 40, 235, 54}},
            {IDC_POLLLABEL, kStaticClass, L"Seconds to wait until processing mails", SS_RIGHT, {7, 78, 165, 86}},
            {IDC_POLLINTERVAL, kEditClass, L"", ES_NUMBER, {172, 75, 222, 89}},
            {IDC_POLLSPIN, kUpDownClass, L"Spin1", 0, {222, 75, 233, 89}},
            {IDC_LANGUAGELABEL, kStaticClass, L"Language", SS_RIGHT | SS_CENTERIMAGE, {7, 98, 165, 112}},
            {IDC_LANGUAGE, kComboBoxExClass, L"", 0, {172, 98, 245, 178}},
            {IDOK, kButtonClass, L"OK", BS_DEFPUSHBUTTON, {139, 140, 189, 154}},
            {IDCANCEL, kButtonClass, L"Cancel", 0, {195, 140, 245, 154}},
        }};
    return dialog;
}

// The static text is a placeholder; RestartServiceDlg replaces it as soon as the dialog opens.
const DialogTemplate& RestartDialogTemplate() {
    static const DialogTemplate dialog{
        IDD_RESTARTSERVICE, L"", 200, 41, L"MS Sans Serif", 10, false, false,
        {
            {IDC_INFO, kStaticClass, L"info here...", SS_CENTER | SS_CENTERIMAGE, {7, 7, 193, 34}},
        }};
    return dialog;
}
