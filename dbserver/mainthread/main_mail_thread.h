#pragma once
// The main mail thread: it owns the service's work. It reads the mail-service settings,
// attaches the archive-server connections of its SQL Server, starts the card-list and ERP
// workers and then waits on its message queue and on its own and its workers' thread
// handles, with a time-out that three timers decide (notifications PollInterval, broadcast
// events EventPollInterval, archive-server check CheckVaultsInterval; the first wait is one
// second and its time-out runs all three). Each time-out is a cycle: the settings are read
// again, the trace follows Log, the SQL connection is verified (a failure skips the jobs)
// and the due jobs run over the vault databases. Timers advance only by the wait of each
// time-out, never by time spent in a cycle or in a wait cut short.
//
// The quit message marks the thread as stopping; it keeps cycling until every worker
// thread has ended, then empties the holder of connection sets, lets the service main
// thread leave its loop, closes the SQL connection, reports the service stopped and
// releases its parts (see mail_thread_parts.h for the order).
//
// One object per thread, used by that thread only.
#include <array>
#include <memory>

#include "dbserver/mainthread/mail_thread_parts.h"
#include "foundation/registry/mail_settings.h"
#include "platform/atl/cstring.h"
#include "platform/atl/wiping_cstring.h"

class MainMailThread {
public:
    static constexpr DWORD kMaxHandles = 63;

    explicit MainMailThread(MailThreadParts parts);
    ~MainMailThread();
    MainMailThread(const MainMailThread&) = delete;
    MainMailThread& operator=(const MainMailThread&) = delete;

    // Runs the thread to its end. Returns the number of handles after the workers were added.
    unsigned muiMainThreadProc();

    void mvAddOwnHandle();
    // Start a worker's thread and add its handle. False, with an error event, at the limit
    // of handles or when the thread does not start.
    bool mbAddCardListThread(IMailWorker& worker);
    bool mbAddErpExpImpThread(IMailWorker& worker);
    // Closes handles[index] and fills its place with the last one.
    void mvRemoveHandle(DWORD index);

    DWORD mdwCount() const { return count_; }

private:
    bool mbAddWorker(IMailWorker& worker, const wchar_t* limitText, const wchar_t* startText);
    void mvWaitLoop();
    void mvCycle();
    void mvRunJobs(bool eventJob, bool notificationJob, bool vaultJob);
    void mvHandOver();
    void mvEnd();

    MailThreadParts parts_;

    DWORD count_ = 0;
    std::array<HANDLE, kMaxHandles> handles_{};
    bool running_ = true;
    CString user_, server_;
    WipingCString password_;

    MailSettings settings_;
    CString language_;
    int32_t wait_ = 1000;
    int32_t eventCountdown_ = 0, notificationCountdown_ = 0, vaultCountdown_ = 0;
    bool eventDue_ = true, notificationDue_ = true, vaultDue_ = true;
    bool firstCycle_ = true;
    bool firstCardListHandOver_ = true, firstErpHandOver_ = true;
    bool waitFailing_ = false;

    // The credentials of the cycle before; compared from the second cycle on.
    bool previousFilled_ = false;
    CString previousUser_, previousServer_;
    WipingCString previousPassword_;
};
