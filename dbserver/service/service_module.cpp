/*
 * Runs the program either as a Windows service or as a plain console process, and installs,
 * registers and removes it. Init comes first, because it sets the names that the setup and event
 * methods use. ServiceMain registers the control handler and enters Run, which starts the main
 * mail thread and pumps messages until WM_QUIT. A stop arrives in Handler on another thread and
 * reaches the mail thread through stopEvent_ and a posted quit message. statusLock_ guards the
 * reported status and its handle, and moduleLock_ guards the queued stop calls.
 */
#include "dbserver/service/service_module.h"

#include <cstdlib>

#include "dbserver/service/registration.h"
#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/com/apartment.h"
#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/console.h"
#include "platform/service/scoped_sc_handle.h"
#include "platform/sync/event.h"
#include "platform/sync/message_queue.h"
#include "platform/sync/system_time.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

// The static callbacks _ServiceMain and _Handler forward to this object, because the service
// control manager hands them no object pointer.
CServiceModule g_Module;

namespace {

// How long Uninstall waits for a running service to stop before it deletes it.
constexpr DWORD kUninstallStopWait = 60000;

// The module whose Run serves the console's stop signals in plain-process mode.
std::atomic<CServiceModule*> gConsoleModule{nullptr};

// Returning TRUE marks the signal as handled, so the default handler does not end the process
// before the orderly stop has run. Every control type is treated as a stop.
BOOL ConsoleStop(DWORD /*ctrlType*/) {
    if (CServiceModule* module = gConsoleModule.load()) module->Handler(SERVICE_CONTROL_STOP);
    return TRUE;
}

// For example, ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT AsHResult(DWORD win32) { return win32 == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(win32); }

LONG WriteString(HKEY key, const wchar_t* name, const wchar_t* text) {
    std::string bytes = platform::RegStringBytes(text);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

}  // namespace

// The system assigns the number at run time and gives the same one for the same text, so a
// receiver must compare with this function's result and not with a constant.
UINT QuitMainThreadMessage() {
    static const UINT id = RegisterWindowMessageW(L"_QuitMainThreadMsg");
    return id;
}

// The global object is built before the program's entry: it must not reach the registry
// yet, so the display name waits for Init.
CServiceModule::CServiceModule()
    : serviceName_(kServiceName),
      status_{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0} {}

// Keeps ConsoleStop from calling into a destroyed module; a pointer to another module is left
// alone.
CServiceModule::~CServiceModule() {
    if (gConsoleModule.load() == this) gConsoleModule = nullptr;
}

// Service mode is the starting state, so a plain-process run has to clear isService_ after this
// call. With the status handle null, SetServiceStatus only records states until ServiceMain has a
// handle.
void CServiceModule::Init() {
    isService_ = TRUE;
    serviceName_ = kServiceName;
    {
        std::lock_guard lock(statusLock_);
        statusHandle_ = nullptr;
        status_ = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0};
    }
    // Install uses this text as the service's display name; RegisterServer and mvWriteEvent use it
    // as the event source, so both must see the same value.
    eventSourceName_ = std::wstring(static_cast<const wchar_t*>(GetProductDisplayName(kDefaultProductDisplayName))) +
                       L" Database Server";
}

void CServiceModule::mvShowMessage(const wchar_t* text) { MessageBoxW(nullptr, text, serviceName_.c_str(), MB_OK); }

// FALSE also covers a service manager that cannot be opened with full access, not just a missing
// service.
BOOL CServiceModule::IsInstalled() {
    platform::ScopedScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return FALSE;
    platform::ScopedScHandle service(OpenServiceW(manager.get(), serviceName_.c_str(), SERVICE_QUERY_CONFIG));
    return service ? TRUE : FALSE;
}

// A service that is already installed is left as it is and counts as success. On failure
// lastSetupError_ holds the Win32 code that RegisterServer turns into its result.
BOOL CServiceModule::Install() {
    lastSetupError_ = ERROR_SUCCESS;
    if (IsInstalled()) return TRUE;
    platform::ScopedScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        lastSetupError_ = GetLastError();
        mvShowMessage(L"Couldn't open service manager");
        return FALSE;
    }
    std::wstring program = ProgramPath();
    if (program.empty()) {
        lastSetupError_ = GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
        mvShowMessage(L"Couldn't create service");
        return FALSE;
    }
    // The quotes keep a path with blanks, such as one under C:\Program Files, from being split at
    // the blank when the service is started.
    std::wstring imagePath = L"\"" + program + L"\"";
    // The null account name means LocalSystem. The dependency list must end in two nulls: one is
    // written out, the other is the literal's own terminator.
    platform::ScopedScHandle service(CreateServiceW(manager.get(), serviceName_.c_str(), eventSourceName_.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr, L"RPCSS\0",
                                    nullptr, nullptr));
    if (!service) {
        lastSetupError_ = GetLastError();
        mvShowMessage(L"Couldn't create service");
        return FALSE;
    }
    return TRUE;
}

BOOL CServiceModule::Uninstall() {
    lastSetupError_ = ERROR_SUCCESS;
    if (!IsInstalled()) return TRUE;
    platform::ScopedScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        lastSetupError_ = GetLastError();
        mvShowMessage(L"Couldn't open service manager");
        return FALSE;
    }
    platform::ScopedScHandle service(OpenServiceW(manager.get(), serviceName_.c_str(), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
    if (!service) {
        lastSetupError_ = GetLastError();
        mvShowMessage(L"Couldn't open service");
        return FALSE;
    }
    SERVICE_STATUS status{};
    // The result is not checked: for a service that is not running the request fails, and the loop
    // below then sees SERVICE_STOPPED at once.
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    // A running service is only marked for deletion and would linger until it stops, and a
    // new installation would then find the old one: wait for the stop first.
    DWORD waited = 0;
    // Polls every 100 ms, so at most 600 rounds for the 60000 ms limit.
    while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
           waited < kUninstallStopWait) {
        Sleep(100);
        waited += 100;
    }
    if (!DeleteService(service.get())) {
        lastSetupError_ = GetLastError();
        mvShowMessage(L"Service could not be deleted");
        return FALSE;
    }
    // The deletion was accepted but the service was not seen to stop, so its name may still be
    // taken. This is reported as a failure so that the caller does not count on a free name.
    if (status.dwCurrentState != SERVICE_STOPPED) {
        lastSetupError_ = ERROR_SERVICE_MARKED_FOR_DELETE;
        mvShowMessage(L"Service could not be deleted");
        return FALSE;
    }
    return TRUE;
}

// Apart from COM initialisation and opening the AppID keys, a failed step does not end the
// registration: the later steps still run and the result is the first failure.
HRESULT CServiceModule::RegisterServer(BOOL registerTypeLibrary, BOOL asService) {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    LoadGlobalStrings(kServiceStringFile, nullptr);

    HRESULT result = S_OK;
    auto note = [&](HRESULT step) {
        if (SUCCEEDED(result) && FAILED(step)) result = step;
    };
    // Any installed service is removed first, whichever mode is wanted, so registering with
    // asService FALSE is not meant to leave one behind.
    if (!Uninstall()) note(AsHResult(lastSetupError_ ? lastSetupError_ : ERROR_GEN_FAILURE));
    note(AsHResult(RegisterAppIdKeys()));

    Registry appIds, appId;
    if (!appIds.mbOpen(HKEY_CLASSES_ROOT, L"AppID", KEY_READ | KEY_WRITE, 0) ||
        !appId.mbOpen(appIds.key, kAppIdText, KEY_READ | KEY_WRITE, 0)) {
        CoUninitialize();
        return appIds.lastResult != ERROR_SUCCESS ? appIds.lastResult : appId.lastResult;
    }
    // COM starts an AppID that has LocalService as a service, so the value goes before the mode is
    // decided. Its absence is normal and no failure.
    LONG deleted = RegDeleteValueW(appId.key, L"LocalService");
    if (deleted != ERROR_FILE_NOT_FOUND) note(AsHResult(static_cast<DWORD>(deleted)));
    if (asService) {
        note(AsHResult(static_cast<DWORD>(WriteString(appId.key, L"LocalService", kServiceName))));
        note(AsHResult(static_cast<DWORD>(WriteString(appId.key, L"ServiceParameters", L"-Service"))));
        if (!Install()) note(AsHResult(lastSetupError_ ? lastSetupError_ : ERROR_GEN_FAILURE));
    }
    std::wstring program = ProgramPath();
    if (registerTypeLibrary) note(AsHResult(program.empty() ? ERROR_FILE_NOT_FOUND : RegisterTypeLibraryKeys(program)));
    CoUninitialize();

    if (asService) note(AsHResult(program.empty() ? ERROR_FILE_NOT_FOUND : RegisterEventSourceKey(eventSourceName_, program)));
    return result;
}

// All three removals run even when an earlier one fails; the result is the first failure in the
// order AppID keys, service, type library.
HRESULT CServiceModule::UnregisterServer() {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    HRESULT result = AsHResult(UnregisterAppIdKeys());
    if (!Uninstall() && SUCCEEDED(result)) result = AsHResult(lastSetupError_ ? lastSetupError_ : ERROR_GEN_FAILURE);
    HRESULT typeLib = AsHResult(UnregisterTypeLibraryKeys());
    if (SUCCEEDED(result)) result = typeLib;
    CoUninitialize();
    return result;
}

void CServiceModule::_ServiceMain(DWORD argc, LPWSTR* argv) { g_Module.ServiceMain(argc, argv); }

void CServiceModule::_Handler(DWORD control) { g_Module.Handler(control); }

// Returns only when Run has ended or no handler could be registered.
void CServiceModule::ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
    {
        std::lock_guard lock(statusLock_);
        status_.dwCurrentState = SERVICE_START_PENDING;
    }
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(serviceName_.c_str(), _Handler);
    if (!handle) {
        LogEventTs(24, L"Handler not installed");
        return;
    }
    {
        std::lock_guard lock(statusLock_);
        // From here on SetServiceStatus reaches the service control manager. The lock is needed
        // because a control request may use the handle from another thread.
        statusHandle_ = handle;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    {
        std::lock_guard lock(statusLock_);
        status_.dwWin32ExitCode = 0;
        status_.dwCheckPoint = 0;
        status_.dwWaitHint = 0;
    }
    Run();
    LogEventTs(25, L"Service stopped");
}

// Blocks its calling thread during a stop, until the mail thread has ended or kMailThreadStopWait
// has passed.
void CServiceModule::Handler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Reported before anything that can block, so the service manager sees the stop under
            // way during the calls and the wait below.
            SetServiceStatus(SERVICE_STOP_PENDING);
            SetEvent(stopEvent_);
            mvPostQuitToMailThread();
            // These run on this thread before the wait, so the time they take is not counted in
            // the mail thread's limit.
            mvRunStopCalls();
            // The main mail thread reports the service stopped at its end.
            if (HANDLE thread = mailThread_.load();
                thread && WaitForSingleObject(thread, kMailThreadStopWait) == WAIT_TIMEOUT)
                mvEndAfterStopTimeout();
            break;
        // Listed so that these known controls are not logged as bad requests; they change no
        // state.
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
            break;
        default:
            LogEventTs(26, L"Bad service request");
    }
}

void CServiceModule::mvEndAfterStopTimeout() {
    LogError(L"The main mail thread did not end within %u seconds of the stop request; the service ends without "
             L"waiting for it.",
             kMailThreadStopWait / 1000);
    {
        std::lock_guard lock(statusLock_);
        // SetServiceStatus sends the whole structure, so the exit code has to be in place before
        // the stopped state is reported.
        status_.dwWin32ExitCode = ERROR_TIMEOUT;
    }
    SetServiceStatus(SERVICE_STOPPED);
    // Whatever the thread holds is safe to give up: the retry cache, the command stacks and
    // the registry are written so that a process ended at any moment loses nothing.
    if (stopTimeoutExit_)
        stopTimeoutExit_();
    else
        std::_Exit(static_cast<int>(ERROR_TIMEOUT));
}

// The exchange lets one caller post, even when Handler, Run and Unlock get here together. The id
// is tested first, so a stop that comes before the thread exists does not use up the single post.
void CServiceModule::mvPostQuitToMailThread() {
    const DWORD id = mailThreadId_.load();
    if (id != 0 && !quitPosted_.exchange(true)) PostThreadMessageW(id, QuitMainThreadMessage(), 0, 0);
}

void CServiceModule::Run() {
    mainThreadId_ = GetCurrentThreadId();
    mailThreadId_ = 0;
    quitPosted_ = false;
    // Manual reset: once set it stays signalled, so the zero-timeout checks here and in Unlock see
    // the stop without consuming it.
    if (!stopEvent_) stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT hr = CoInitialize(nullptr);
    // Process-wide security; the program serves no class, so a failure changes nothing.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         EOAC_NONE, nullptr);
    bool consoleStop = false;
    // A console signal takes the place of the service manager's stop request, so the module is
    // published before the handler can be called.
    if (!isService_) {
        gConsoleModule = this;
        consoleStop = SetConsoleCtrlHandler(ConsoleStop, TRUE) != FALSE;
    }

    LogEventTs(27, L"Service started");
    if (isService_) SetServiceStatus(SERVICE_RUNNING);

    DWORD threadId = 0;
    HANDLE thread = mailThreadStarter_ ? mailThreadStarter_(&threadId) : nullptr;
    if (!thread) {
        DWORD error = mailThreadStarter_ ? GetLastError() : ERROR_INVALID_FUNCTION;
        LogError(L"Could not start main mail thread.\nError:%d", error);
        {
            std::lock_guard lock(statusLock_);
            // A failed start must not be reported with exit code 0, hence the substitute when no
            // error is known.
            status_.dwWin32ExitCode = error ? error : ERROR_GEN_FAILURE;
        }
        if (isService_) SetServiceStatus(SERVICE_STOPPED);
    } else {
        // The id is stored before the event is tested, while Handler sets the event before it
        // reads the id. So whichever comes first, at least one side sees the other, and
        // quitPosted_ keeps it to one message. The thread is resumed only afterwards.
        mailThreadId_ = threadId;
        mailThread_ = thread;
        // A stop that came while the thread was being made found no thread to tell.
        if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) mvPostQuitToMailThread();
        ResumeThread(thread);
        MSG msg{};
        for (;;) {
            BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            // GetMessageW gives 0 for WM_QUIT and -1 for an error. As -1 counts as true, a plain
            // truth test would go on dispatching after an error.
            if (got == 0 || got == -1) break;
            DispatchMessageW(&msg);
        }
        // Leave only once the main mail thread and what it tears down have ended.
        WaitForSingleObject(thread, kMailThreadStopWait);
    }

    if (consoleStop) SetConsoleCtrlHandler(ConsoleStop, FALSE);
    if (gConsoleModule.load() == this) gConsoleModule = nullptr;
    // Balances only a CoInitialize that succeeded; S_FALSE (already initialised) counts as success
    // and needs its own CoUninitialize.
    if (SUCCEEDED(hr)) CoUninitialize();
}

// State change and report happen under one lock, so states reach the service manager in the order
// they were set. Without a handle, as in a console run, the state is only recorded.
void CServiceModule::SetServiceStatus(DWORD state) {
    std::lock_guard lock(statusLock_);
    status_.dwCurrentState = state;
    if (statusHandle_) ::SetServiceStatus(statusHandle_, &status_);
}

void CServiceModule::mvWriteEvent(bool error, const std::wstring& text) {
    if (isService_) {
        HANDLE source = RegisterEventSourceW(nullptr, eventSourceName_.c_str());
        if (!source) return;  // no event log: the event is dropped
        LPCWSTR strings[] = {text.c_str()};
        ReportEventW(source, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings,
                     nullptr);
        DeregisterEventSource(source);
    } else {
        // A console run prints errors and information alike, without marking which is which.
        _putws(text.c_str());
    }
}

void CServiceModule::mvQueueStopCall(std::function<void()> call) {
    utility::CSingleLock lock(&moduleLock_);
    stopCalls_.push_back(std::move(call));
}

// Last queued, first run: A, B, C run as C, B, A. Each call is taken off the list before it runs,
// so a second stop request does not repeat it. moduleLock_ stays held meanwhile, so a call must
// not wait for another thread that needs that lock.
void CServiceModule::mvRunStopCalls() {
    utility::CSingleLock lock(&moduleLock_);
    while (!stopCalls_.empty()) {
        std::function<void()> call = std::move(stopCalls_.back());
        stopCalls_.pop_back();
        if (call) call();
    }
}

LONG CServiceModule::Lock() { return ++lockCount_; }

// In a console run, giving back the last lock ends the program: the mail thread gets its quit
// message and Run's loop gets WM_QUIT. A service stays up at a count of 0.
LONG CServiceModule::Unlock() {
    LONG count = --lockCount_;
    // A stop under way has posted the quit messages already; its workers and connections
    // giving their locks back must not post them a second time.
    const bool stopping = stopEvent_ && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0;
    if (count == 0 && !isService_ && !stopping) {
        mvPostQuitToMailThread();
        PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
    }
    return count;
}
