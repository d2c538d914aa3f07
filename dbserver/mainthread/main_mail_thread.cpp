/*
 * Runs the mail service as one loop: muiMainThreadProc reads the settings, starts the workers,
 * waits until a stop is complete and then tears the parts down. A time-out of the wait enters
 * mvCycle, which plans the next wait before it runs the jobs of the timers that fell due. handles_
 * and count_ decide both what is waited for and when the loop may end. Credentials pass from
 * settings_ into members, which feed the connection check and the workers' jobs.
 */
#include "dbserver/mainthread/main_mail_thread.h"

#include <exception>
#include <memory>

#include "dbserver/mainthread/next_timeout.h"
#include "dbserver/trace/trace_log.h"
#include "foundation/socket/win_socket_exception.h"
#include "foundation/strings/ts_text.h"
#include "platform/com/com_error.h"
#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "platform/sync/handle.h"
#include "platform/sync/wait.h"

MainMailThread::MainMailThread(MailThreadParts parts) : parts_(std::move(parts)) {}

MainMailThread::~MainMailThread() = default;

// Must come before any worker is added: it has no limit check, and it puts the own handle at index
// 0. A running thread's handle is not signalled, so this entry stays.
void MainMailThread::mvAddOwnHandle() { handles_[count_++] = parts_.host->mhOwnHandle(); }

// The limit is tested before the thread starts, so no thread runs without a place in the wait.
// MsgWaitForMultipleObjects takes at most 63 handles. On success the array owns the handle and
// mvRemoveHandle closes it.
bool MainMailThread::mbAddWorker(IMailWorker& worker, const wchar_t* limitText, const wchar_t* startText) {
    if (count_ == kMaxHandles) {
        parts_.host->mvLogError(limitText);
        return false;
    }
    HANDLE thread = worker.mpoStartThread();
    if (!thread) {
        parts_.host->mvLogError(platform::WFormat(startText, static_cast<int>(GetLastError())));
        return false;
    }
    handles_[count_++] = thread;
    return true;
}

bool MainMailThread::mbAddCardListThread(IMailWorker& worker) {
    return mbAddWorker(worker,
                       L"Maximum number of threads exceeded (bool __cdecl MainMailThread::mbAddCardListThread(class "
                       L"boost::intrusive_ptr<class CardListUpdater>))",
                       L"Could not start cardlist thread.\nError:%d");
}

bool MainMailThread::mbAddErpExpImpThread(IMailWorker& worker) {
    return mbAddWorker(worker,
                       L"Maximum number of threads exceeded (bool __cdecl MainMailThread::mbAddErpExpImpThread(class "
                       L"boost::intrusive_ptr<class ErpExportImportThread>))",
                       L"Could not start connectivity export/import thread.\nError:%d");
}

// index must be below count_. The wait does not depend on the order of workers: with count_ 4,
// removing 1 from own, A, B, C leaves own, C, B and count_ 3.
void MainMailThread::mvRemoveHandle(DWORD index) {
    CloseHandle(handles_[index]);
    if (index != count_ - 1) handles_[index] = handles_[count_ - 1];
    handles_[--count_] = nullptr;
}

unsigned MainMailThread::muiMainThreadProc() {
    // The queue exists from the thread's creation and the shell stores the own handle before
    // the thread runs, so no pause is needed before reading it.
    mvAddOwnHandle();
    parts_.settings->mvRead(settings_);
    user_ = settings_.User;
    password_ = settings_.Password;
    server_ = settings_.Server;
    language_ = settings_.Language;

    parts_.archiveServers->mvAttach(server_);
    // A worker that did not start is dropped, so mvHandOver, which tests the pointers, gives it no
    // job; the thread carries on without it.
    if (parts_.cardListWorker && !mbAddCardListThread(*parts_.cardListWorker)) parts_.cardListWorker.reset();
    if (parts_.erpWorker && !mbAddErpExpImpThread(*parts_.erpWorker)) parts_.erpWorker.reset();
    const unsigned countAfterWorkers = count_;

    mvWaitLoop();
    mvEnd();
    return countAfterWorkers;
}

void MainMailThread::mvWaitLoop() {
    const UINT quitMessage = parts_.host->muiQuitMessage();
    // With two workers count_ starts at 3. After a quit message the loop goes on until both have
    // ended and only the own handle is left.
    while (count_ > 0 && (running_ || count_ > 1)) {
        TraceIfOn(L"Starting wait\n");
        DWORD result = parts_.waits->mdwWait(count_, handles_.data(), static_cast<DWORD>(wait_));
        TraceIfOn(L"Woke up\n");
        if (result == WAIT_FAILED) {
            // Once per streak, and after a pause: a wait that keeps failing must not flood
            // the event log or spin.
            if (!waitFailing_) parts_.host->mvLogError(FormatTsText(42, L"Main thread MsgWaitForMultipleObjects Failed!"));
            waitFailing_ = true;
            parts_.waits->mvSleep(1000);
            continue;
        }
        waitFailing_ = false;
        // With count_ 3, results 0 to 2 name a handle, 3 means a message and 258 is the time-out.
        // count_ must still be the value given to the wait.
        if (result == WAIT_OBJECT_0 + count_) {
            TraceIfOn(L"Got message\n");
            MSG message{};
            // The queue is emptied in one go, since MsgWaitForMultipleObjects does not wake again
            // for messages that were already there when the queue was last looked at.
            while (parts_.waits->mbTakeMessage(message)) {
                if (message.message == quitMessage) {
                    parts_.host->mvLogEvent(FormatTsText(30, L"Main thread received quit message"));
                    running_ = false;
                }
            }
        } else if (result < WAIT_OBJECT_0 + count_) {
            mvRemoveHandle(result - WAIT_OBJECT_0);
        } else if (result == WAIT_TIMEOUT) {
            TraceIfOn(L"Wait timeout\n");
            mvCycle();
        }
    }
}

void MainMailThread::mvCycle() {
    parts_.settings->mvRead(settings_);
    if (settings_.Log != 0) {
        SetTraceOn(true);
        OpenTraceLog();
        Trace(L"Reading settings\n");
    } else {
        SetTraceOn(false);
    }

    // user_, password_ and server_ still hold the read of the cycle before, so a change is
    // seen one cycle after the cycle that read it.
    if (previousFilled_ && (previousUser_ != user_ || previousPassword_ != password_ || previousServer_ != server_))
        parts_.connection->mvClose();
    previousUser_ = user_;
    previousPassword_ = password_;
    previousServer_ = server_;
    // Keeps the first cycle from comparing with the empty initial values, which would look like
    // changed credentials.
    previousFilled_ = true;

    // The strings are loaded once, with the language read at thread start; language_ takes this
    // cycle's value only below.
    if (firstCycle_) {
        parts_.strings->mvLoad(language_);
        firstCycle_ = false;
    }
    user_ = settings_.User;
    password_ = settings_.Password;
    language_ = settings_.Language;
    server_ = settings_.Server;

    // NextTimeout overwrites the flags with those of the coming wait, so this cycle's jobs go by
    // copies. Planning first also means that a job that throws cannot disturb the timers.
    const bool eventJob = eventDue_, notificationJob = notificationDue_, vaultJob = vaultDue_;
    // Only timers that just ran out are reloaded. With intervals of 30, 60 and 60 s the first
    // cycle sets 30000, 60000 and 60000; the wait is 30000 and the other two drop to 30000, so
    // after the next reload all three fall due together.
    if (eventDue_) eventCountdown_ = IntervalMilliseconds(settings_.EventPollInterval);
    if (notificationDue_) notificationCountdown_ = IntervalMilliseconds(settings_.PollInterval);
    if (vaultDue_) vaultCountdown_ = IntervalMilliseconds(settings_.CheckVaultsInterval);
    NextTimeout(wait_, eventCountdown_, notificationCountdown_, vaultCountdown_, eventDue_, notificationDue_,
                vaultDue_);

    const wchar_t* failed = L"Tesmira Database Server failed:\n%s\n%s\n%s";
    try {
        mvRunJobs(eventJob, notificationJob, vaultJob);
    } catch (const _com_error& error) {
        parts_.host->mvLogError(FormatTsText(52, failed, error.Description(), error.ErrorMessage(), error.Source()));
    } catch (const std::exception& error) {
        // Not the convention's error, but the thread must go on to its next cycle.
        parts_.host->mvLogError(FormatTsText(52, failed, platform::FromUtf8(error.what()), L"", L""));
    } catch (CWinSocketException* error) {
        // The socket layer throws its errors by pointer, and the catcher owns them.
        std::unique_ptr<CWinSocketException> owned(error);
        parts_.host->mvLogError(FormatTsText(52, failed, owned->moGetMessage(),
                                             _com_error(owned->mhGetError()).ErrorMessage(), owned->mpoGetFunctions()));
    }
    // A cycle cut short leaves no job of it behind.
    parts_.mailJobs->mvEndCycle();
}

// A failed connection check also skips the archive-server check. The timers are already reloaded,
// so skipped jobs wait for their next turn instead of being retried at once.
void MainMailThread::mvRunJobs(bool eventJob, bool notificationJob, bool vaultJob) {
    if (!parts_.connection->mbVerfiyConnect(server_, user_, password_)) return;
    parts_.roster->mvRefresh();
    if (vaultJob) parts_.archiveServers->mvCheckServers();

    MailSettings mailSettings;
    parts_.settings->mvRead(mailSettings);

    if (notificationJob) {
        TraceIfOn(L"Calling notification proc in all db's\n");
        parts_.mailJobs->mvRunNotificationJob(mailSettings);
        TraceIfOn(L"DONE Calling notification proc in all db's\n");
        TraceIfOn(L"Calling deadline proc in all db's\n");
        if (parts_.mailJobs->mbDeadlineJobDue()) parts_.mailJobs->mvRunDeadlineJob(mailSettings);
        TraceIfOn(L"DONE Calling deadline proc in all db's\n");
        TraceIfOn(L"Calling status deadline proc in all db's\n");
        if (parts_.mailJobs->mbStatusDeadlineJobDue()) parts_.mailJobs->mvRunStatusDeadlineJob(mailSettings);
        parts_.mailJobs->mvEndCycle();
        TraceIfOn(L"DONE Calling status deadline proc in all db's\n");
        mvHandOver();
    }

    if (eventJob) {
        DWORD logNotifInfo = 0, maxRetryCount = 5, sendWaitTime = 60, recieveWaitTime = 60;
        parts_.settings->mvReadNotifSettings(logNotifInfo, maxRetryCount, sendWaitTime, recieveWaitTime);
        TraceIfOn(L"Calling broadcast event proc in all db's\n");
        if (logNotifInfo != 0 && IsTraceOn())
            Trace(platform::WFormat(L"NumTrials=%u, Wait Send=%u, Wait Recieve=%u\n", maxRetryCount, sendWaitTime,
                                    recieveWaitTime));
        parts_.broadcastEvents->mvSendEvents(logNotifInfo != 0);
        TraceIfOn(L"DONE Calling broadcast event proc in all db's\n");
    }
}

void MainMailThread::mvHandOver() {
    if (!parts_.cardListWorker && !parts_.erpWorker) return;
    WorkerHandOver job;
    job.server = server_;
    job.user = user_;
    job.password = password_;
    job.databases = parts_.roster->moRunnableDatabaseNames();
    // Each worker has its own flag, cleared only after the call returns, so an exception leaves
    // the next hand-over still marked as first.
    if (parts_.cardListWorker) {
        parts_.cardListWorker->mvHandOver(firstCardListHandOver_, job);
        firstCardListHandOver_ = false;
    }
    if (parts_.erpWorker) {
        parts_.erpWorker->mvHandOver(firstErpHandOver_, job);
        firstErpHandOver_ = false;
    }
}

// The connection is closed before the stop is reported, and the workers are released before the
// parts that follow. host, waits and settings stay until the object is destroyed.
void MainMailThread::mvEnd() {
    parts_.archiveServers->mvEmptyHolder();
    parts_.host->mvQuitServiceMainThread();
    TraceIfOn(L"Mainthreadproc terminating\n");
    parts_.connection->mvClose();
    parts_.host->mvReportStopped();
    parts_.erpWorker.reset();
    parts_.cardListWorker.reset();
    parts_.broadcastEvents.reset();
    parts_.mailJobs.reset();
    parts_.archiveServers.reset();
    parts_.connection.reset();
    parts_.roster.reset();
    parts_.strings.reset();
}
