/*
 * Starts the main mail thread and supplies the platform-backed parts it can run on. A factory for
 * the parts has to be installed before BeginMailThread, which refuses to start without one. The
 * new thread enters MailThreadStart, copies the factory, sets up COM, builds its parts and runs
 * the thread procedure to its end. The factory is the state shared between the threads, and
 * gFactoryLock guards each access to it.
 */
#include "dbserver/mainthread/mail_thread_start.h"

#include <mutex>

#include "dbserver/mainthread/main_mail_thread.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/notif_settings.h"
#include "foundation/strings/ts_text.h"
#include "platform/com/apartment.h"
#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/message_queue.h"
#include "platform/sync/system_time.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

namespace {

std::mutex gFactoryLock;
MailThreadPartsFactory gFactory;

class ServiceModuleHost final : public IMailThreadHost {
public:
    void mvLogError(const std::wstring& text) override { g_Module.LogError(L"%s", text); }
    void mvLogEvent(const std::wstring& text) override { g_Module.LogEvent(L"%s", text); }
    HANDLE mhOwnHandle() override { return g_Module.mhMailThread(); }
    UINT muiQuitMessage() override { return QuitMainThreadMessage(); }
    void mvQuitServiceMainThread() override { PostThreadMessageW(g_Module.mdwMainThreadId(), WM_QUIT, 0, 0); }
    void mvReportStopped() override {
        if (g_Module.mbIsService()) g_Module.SetServiceStatus(SERVICE_STOPPED);
    }
};

class PlatformWaits final : public IMailThreadWaits {
public:
    DWORD mdwWait(DWORD count, const HANDLE* handles, DWORD milliseconds) override {
        return MsgWaitForMultipleObjects(count, handles, FALSE, milliseconds, QS_ALLINPUT);
    }
    bool mbTakeMessage(MSG& message) override { return PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE; }
    void mvSleep(DWORD milliseconds) override { Sleep(milliseconds); }
};

class RegistrySettingsSource final : public IMailSettingsSource {
public:
    void mvRead(MailSettings& settings) override { settings.mbRead(); }
    void mvReadNotifSettings(DWORD& logNotifInfo, DWORD& maxRetryCount, DWORD& sendWaitTime,
                             DWORD& recieveWaitTime) override {
        ReadNotifSettings(logNotifInfo, maxRetryCount, sendWaitTime, recieveWaitTime);
    }
};

class ServiceStringFile final : public IServiceStringFile {
public:
    void mvLoad(const CString& language) override { LoadGlobalStrings(kServiceStringFile, language); }
};

}  // namespace

void SetMailThreadPartsFactory(MailThreadPartsFactory factory) {
    std::lock_guard guard(gFactoryLock);
    gFactory = std::move(factory);
}

unsigned MailThreadStart(void*) {
    MailThreadPartsFactory factory;
    {
        std::lock_guard guard(gFactoryLock);
        // Copied so that the parts are built without holding the lock; a factory installed later
        // does not affect this thread.
        factory = gFactory;
    }
    // Comes before the parts are made, so that they can use COM from their construction on.
    HRESULT hr = CoInitialize(nullptr);
    unsigned result = 0;
    {
        // The inner scope destroys the thread object and its parts before CoUninitialize; COM
        // pointers released after that would call into a closed apartment.
        MainMailThread thread(factory());
        result = thread.muiMainThreadProc();
    }
    // S_FALSE, for an apartment already initialised, also needs its matching call; a failed
    // CoInitialize must not be balanced.
    if (SUCCEEDED(hr)) CoUninitialize();
    return result;
}

// Returns the handle of a suspended thread: the caller can store handle and id first, then must
// resume it. Null means failure, with ERROR_INVALID_FUNCTION as last error when no factory is
// installed.
HANDLE BeginMailThread(DWORD* threadId) {
    {
        std::lock_guard guard(gFactoryLock);
        // Checked here, where the caller can still be told; calling an empty factory in the new
        // thread would throw there.
        if (!gFactory) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return nullptr;
        }
    }
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, MailThreadStart, nullptr, CREATE_SUSPENDED, &id);
    // If the thread could not be created, the id written is 0.
    if (threadId) *threadId = id;
    return reinterpret_cast<HANDLE>(handle);
}

// These four makers are the way to the classes above, which are local to this source; each call
// gives a new object that the caller owns.
std::unique_ptr<IMailThreadHost> MakeServiceModuleHost() { return std::make_unique<ServiceModuleHost>(); }
std::unique_ptr<IMailThreadWaits> MakePlatformWaits() { return std::make_unique<PlatformWaits>(); }
std::unique_ptr<IMailSettingsSource> MakeRegistrySettingsSource() { return std::make_unique<RegistrySettingsSource>(); }
std::unique_ptr<IServiceStringFile> MakeServiceStringFile() { return std::make_unique<ServiceStringFile>(); }
