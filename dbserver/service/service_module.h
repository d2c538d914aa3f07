#pragma once
// The service shell of TesmiraDbServer: registration (COM AppID, type library, Windows
// service, event source), the service main function and control handler, Run with its COM
// set-up and message loop, the module's lock count with the plain-process end rule, the
// queue of stop calls, and the two event writers that every part of the service uses.
//
// One global object, g_Module, holds the shell's state for the process. Threads: Run and
// ServiceMain run on the service main thread (in plain-process mode on the first thread),
// Handler on the thread that called the dispatcher (in plain-process mode on the console
// watcher thread). LogError, LogEvent, Lock, Unlock, mvQueueStopCall and the getters may be
// called from any thread.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/strings/ts_text.h"
#include "foundation/util/critical_section.h"
#include "platform/core/wformat.h"
#include "platform/core/wintypes.h"
#include "platform/service/service.h"

// The service name (string resource 100) and the COM identities of the program.
inline constexpr wchar_t kServiceName[] = L"TesmiraDbServer";
inline constexpr wchar_t kAppIdText[] = L"{ED9C104F-0B61-4E52-9B5C-011910E7B3FA}";
inline constexpr wchar_t kLibIdText[] = L"{6A11A26F-44B4-47F9-A8BF-26B9A7C1D5F8}";
// The base name of the service's string file.
inline constexpr wchar_t kServiceStringFile[] = L"DodeZeziVivivev";

// How long a stop waits for the main mail thread to end. A thread still running then (held
// by a peer that does not answer) is not waited for: the service reports itself stopped and
// its process ends.
inline constexpr DWORD kMailThreadStopWait = 50000;

// Starts the main mail thread suspended: its handle (null on failure, GetLastError set) and
// id. The shell resumes it once both are stored, so the thread always finds them.
using MailThreadStarter = std::function<HANDLE(DWORD* threadId)>;

// The id of the registered thread message "_QuitMainThreadMsg", which tells the main mail
// thread to stop.
UINT QuitMainThreadMessage();

class CServiceModule {
public:
    CServiceModule();
    virtual ~CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;

    // Sets isService, the names and the initial status (own process, stopped, accepting
    // stop and shutdown). The program serves no COM class: there is no object map.
    void Init();

    // The switches. Each returns 0 on success, else the HRESULT or Win32 code of the first
    // step that failed (all steps still run). RegisterServer leaves the AppID without
    // LocalService and removes an installed service; with asService it sets LocalService and
    // ServiceParameters, installs the service and registers the event source.
    HRESULT RegisterServer(BOOL registerTypeLibrary, BOOL asService);
    // Removes the AppID keys, the service and the type library; the event source stays.
    HRESULT UnregisterServer();

    // Message boxes go to standard error. Install and Uninstall leave the failing call's
    // code in mdwLastSetupError.
    BOOL Install();
    BOOL Uninstall();
    BOOL IsInstalled();
    DWORD mdwLastSetupError() const { return lastSetupError_; }

    static void _ServiceMain(DWORD argc, LPWSTR* argv);
    static void _Handler(DWORD control);
    void ServiceMain(DWORD argc, LPWSTR* argv);
    void Handler(DWORD control);

    // COM set-up, "Service started", the main mail thread, the message loop until WM_QUIT,
    // then (within the stop bound) the end of the main mail thread. In plain-process mode
    // SIGINT and SIGTERM run the same stop as the service's stop control.
    void Run();

    // Stores the state and, under the service manager, reports the status.
    void SetServiceStatus(DWORD state);

    // An error event, serialised with the module's lock: the event log as a service, a line
    // on standard output as a plain process. The text is formatted without a length limit.
    template <class... Args>
    void LogError(const wchar_t* format, const Args&... args) {
        utility::CSingleLock lock(&moduleLock_);
        mvWriteEvent(true, platform::WFormat(format ? format : L"", args...));
    }
    // An information event, without the lock, formatted without a length limit.
    template <class... Args>
    void LogEvent(const wchar_t* format, const Args&... args) {
        mvWriteEvent(false, platform::WFormat(format ? format : L"", args...));
    }
    // The same with text `id` of section "TS", whose localised form is used only when its
    // conversions match the built-in English.
    template <class... Args>
    void LogErrorTs(int id, const wchar_t* english, const Args&... args) {
        utility::CSingleLock lock(&moduleLock_);
        mvWriteEvent(true, FormatTsText(id, english, args...));
    }
    template <class... Args>
    void LogEventTs(int id, const wchar_t* english, const Args&... args) {
        mvWriteEvent(false, FormatTsText(id, english, args...));
    }

    // Stop calls run on a service stop, last queued first, each once, under the module's lock.
    void mvQueueStopCall(std::function<void()> call);
    void mvRunStopCalls();

    LONG Lock();
    // Lowers the lock count; at zero in plain-process mode posts the quit message to the
    // main mail thread and WM_QUIT to the service main thread. Returns the new count.
    LONG Unlock();

    BOOL mbIsService() const { return isService_; }
    void mvSetIsService(BOOL isService) { isService_ = isService; }
    const wchar_t* mpoServiceName() const { return serviceName_.c_str(); }
    const std::wstring& moEventSourceName() const { return eventSourceName_; }
    // The manual-reset service stop event; null before Run.
    HANDLE mhStopEvent() const { return stopEvent_; }
    DWORD mdwMainThreadId() const { return mainThreadId_; }
    HANDLE mhMailThread() const { return mailThread_; }
    DWORD mdwMailThreadId() const { return mailThreadId_; }
    SERVICE_STATUS moStatus() const {
        std::lock_guard lock(statusLock_);
        return status_;
    }
    void mvSetMailThreadStarter(MailThreadStarter starter) { mailThreadStarter_ = std::move(starter); }
    // What ends the process when a stop's wait for the main mail thread runs out (a test puts
    // in its own); by default the process exits with exit code ERROR_TIMEOUT at once.
    void mvSetStopTimeoutExit(std::function<void()> exit) { stopTimeoutExit_ = std::move(exit); }

private:
    void mvWriteEvent(bool error, const std::wstring& text);
    // Posts the quit message to the main mail thread once per run, as soon as the thread's id
    // is known: a stop that comes before the thread was started is posted when it starts.
    void mvPostQuitToMailThread();
    void mvShowMessage(const wchar_t* text);
    // The end of a stop whose main mail thread did not end in time: one event, the stopped
    // status, and the end of the process.
    void mvEndAfterStopTimeout();

    std::wstring serviceName_;
    // The service thread, the control handler and the main mail thread all report the status.
    mutable std::mutex statusLock_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;  // guarded by statusLock_
    SERVICE_STATUS status_{};                       // guarded by statusLock_
    std::atomic<DWORD> mainThreadId_{0};
    std::atomic<BOOL> isService_{TRUE};
    HANDLE stopEvent_ = nullptr;
    std::wstring eventSourceName_;
    utility::CCriticalSection moduleLock_;
    std::deque<std::function<void()>> stopCalls_;

    std::atomic<LONG> lockCount_{0};
    std::atomic<HANDLE> mailThread_{nullptr};
    std::atomic<DWORD> mailThreadId_{0};
    std::atomic<bool> quitPosted_{false};
    MailThreadStarter mailThreadStarter_;
    std::function<void()> stopTimeoutExit_;
    DWORD lastSetupError_ = 0;
};

extern CServiceModule g_Module;

// The program entry: the switches of the command line (the arguments after the program
// path), else the service or the plain process. The result is the exit code: 0 on success.
int wWinMain(void* instance, void* previousInstance, LPWSTR commandLine, int showCommand);
