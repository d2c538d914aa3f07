/*
 * Drives a service restart from a timer instead of a blocking wait. OnInitDialog asks for the stop
 * and sets the timer; OnTimer then polls the state, in phase 0 until the service has stopped and
 * in phase 1 until it runs. Success, refusal and timeout alike end through mvEnd.
 */
#include "configtool/dialogs/restart_service_dlg.h"

#include "configtool/dialogs/resources.h"
#include "foundation/strings/ts_text.h"

RestartServiceDlg::RestartServiceDlg(dlg::DialogSystem& system, ServiceControl& service)
    : system_(system), service_(service) {}

int RestartServiceDlg::miRun(dlg::DialogWindow* owner) {
    system_.RunModal(RestartDialogTemplate(), *this, owner);
    return 0;
}

bool RestartServiceDlg::OnInitDialog(dlg::DialogWindow& dialog) {
    CStrDlg<RestartServiceDlg>::OnInitDialog(dialog);
    dialog.SetItemText(IDC_INFO, GetTsText(kTsStopping, L"Stopping mailservice..."));
    if (service_.mbStop())
        dialog.SetTimer(kTimerId, kTickMs);
    else
        mvEnd(dialog, false);
    return true;
}

void RestartServiceDlg::OnHelp(dlg::DialogWindow& dialog, const dlg::HelpRequest& request) {
    OnHelpRequest(system_, dialog, request);
}

void RestartServiceDlg::OnTimer(dlg::DialogWindow& dialog, int) {
    DWORD state = 0;
    if (phase == 0) {
        ++ticks;
        if (service_.mbQueryState(state) && state == SERVICE_STOPPED) {
            phase = 1;
            dialog.SetItemText(IDC_INFO, GetTsText(kTsStarting, L"Starting mailservice..."));
            mbStartService();
            // Each phase has its own count, so the wait for the start begins at 0 however long the
            // stop took.
            ticks = 0;
            return;
        }
        if (ticks > kStopTicks) mvEnd(dialog, true);
        return;
    }
    ++ticks;
    if (service_.mbQueryState(state) && state == SERVICE_RUNNING) {
        restarted = true;
        mvEnd(dialog, false);
        return;
    }
    // A start asked for while the service was still on its way down is refused, so ask again.
    if (ticks > kStartAgainTicks) mbStartService();
    // Ticks 41 to 80 ask again and go on waiting; tick 81 asks once more and then gives up, about
    // 24 seconds into the phase.
    if (ticks > kStartTicks) mvEnd(dialog, true);
}

bool RestartServiceDlg::mbStartService() { return service_.mbStart(); }

void RestartServiceDlg::mvEnd(dlg::DialogWindow& dialog, bool failed) {
    // The timer goes first, because ticks arriving while the message box is open would run OnTimer
    // again.
    dialog.KillTimer(kTimerId);
    if (failed)
        dialog.MessageBox(GetTsText(kTsRestartFailed, L"The mail service could not be restarted."), L"");
    dialog.End(0);
}
