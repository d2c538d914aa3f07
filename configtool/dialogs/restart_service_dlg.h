#pragma once
// The restart dialog: a small modal window without caption that stops the mail service, waits
// for it to stop (at most 201 ticks of 300 ms), starts it and waits for it to run (at most 81
// ticks, asking again on every tick from the 41st), with one line of progress text. A refused
// stop ends it at once and leaves the service as it is. When it ends without having seen the
// service running again after it stopped (it did not stop in time, or did not start), it says so
// in a message box, since the service is then down or still on its old language.
#include "configtool/dialogs/service_control.h"
#include "configtool/dialogs/str_dlg.h"

class RestartServiceDlg : public dlg::DialogHandler, public CStrDlg<RestartServiceDlg> {
public:
    static constexpr int kTimerId = 1;
    static constexpr int kTickMs = 300;
    static constexpr int kStopTicks = 200;      // phase 0 ends after the 201st tick
    static constexpr int kStartAgainTicks = 40; // phase 1 asks again from the 41st tick
    static constexpr int kStartTicks = 80;      // phase 1 ends at the 81st tick

    RestartServiceDlg(dlg::DialogSystem& system, ServiceControl& service);

    // Runs the dialog modally; its result is 0.
    int miRun(dlg::DialogWindow* owner);

    bool OnInitDialog(dlg::DialogWindow& dialog) override;
    void OnHelp(dlg::DialogWindow& dialog, const dlg::HelpRequest& request) override;
    void OnTimer(dlg::DialogWindow& dialog, int timerId) override;

    bool mbStartService();

    int phase = 0;
    int ticks = 0;
    // The service was seen running after the restart.
    bool restarted = false;

private:
    void mvEnd(dlg::DialogWindow& dialog, bool failed);

    dlg::DialogSystem& system_;
    ServiceControl& service_;
};
