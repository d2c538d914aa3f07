/*
 * Runs a worker thread that waits for the stop event, two job events or a tick and turns each
 * wake-up into a handler call. The hand-over side stores the connection data and database names
 * under the lock, then signals; the thread resets the event and runs the handler. The events must
 * exist before a job is set, and the thread holds its own reference on the object until it ends.
 * Vault names are looked up on demand and kept until the next hand-over.
 */
#include "dbserver/workers/thread_obj_base.h"

#include <cwchar>

#include "foundation/odbc/db_errors.h"
#include "dbserver/workers/auto_lst.h"
#include "dbserver/workers/exception_text.h"
#include "dbserver/workers/worker_host.h"
#include "foundation/errors/error_texts.h"
#include "platform/com/apartment.h"
#include "platform/core/last_error.h"
#include "platform/core/wformat.h"
#include "platform/sync/event.h"
#include "platform/sync/handle.h"
#include "platform/sync/system_time.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

namespace {

void LogError(const std::wstring& text) { WorkerHost().mvLogError(text); }

// Leaves the thread's apartment when the procedure entered one, however it is left.
class ApartmentScope {
public:
    ApartmentScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // S_FALSE, an apartment already entered in the same mode, counts as success and needs its
        // CoUninitialize too; a failed call must not be balanced by one.
        entered_ = SUCCEEDED(hr);
        if (!entered_)
            LogError(platform::WFormat(
                L"CoInitializeEx failed in (unsigned int __cdecl ThreadObjBase::muiThreadProc(void)).\nError:%s",
                GetErrorText(hr)));
    }
    ~ApartmentScope() {
        if (entered_) CoUninitialize();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;

private:
    bool entered_;
};

}  // namespace

ThreadObjBase::ThreadObjBase() = default;

ThreadObjBase::~ThreadObjBase() = default;

void ThreadObjBase::mvAddRef() { ++refs_; }

// The last release deletes the object, so a caller must not touch it after giving up its
// reference.
void ThreadObjBase::mvRelease() {
    if (--refs_ == 0) delete this;
}

bool ThreadObjBase::mbSetFirstJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names) {
    return mbSetJob(info, names, 0);
}

bool ThreadObjBase::mbSetNextJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names) {
    return mbSetJob(info, names, 1);
}

bool ThreadObjBase::mbSetJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names, int index) {
    if (index != 0 && index != 1) return false;
    utility::CSingleLock lock(&lock_);
    // A manager keeps the login it was made with: once the job names another login, the
    // old one's manager would only hold a connection nobody asks for.
    if (hadJob_ && !SameConnectionKey(jobInfo_, info)) managers_.mvForget(jobInfo_);
    // The copy also brings the hand-over's failedConnects: with 0 there, the next failed
    // connection is reported again.
    jobInfo_ = info;
    hadJob_ = true;
    dbNames_ = names;
    // The names were looked up for the previous job's server and databases.
    vaultNames_.clear();
    // Signalled last, when the whole job is stored. Without mbCreateEvents before it this does
    // nothing, and the job would wake nobody.
    mvSetEvent(index);
    return true;
}

bool ThreadObjBase::mbCreateEvents() { return jobEvents_.mbCreate(L"Could not create ThreadObjBase events.\nError:%s"); }

void ThreadObjBase::mvSetEvent(int index) { jobEvents_.mvSet(index); }

// The events come first because the thread's first wait already needs their handles.
HANDLE ThreadObjBase::mpoStartThread(ThreadEntry entry) {
    if (!mbCreateEvents()) return nullptr;
    return StartWorkerThread(
        entry, this, [](void* self) { static_cast<ThreadObjBase*>(self)->mvAddRef(); },
        [](void* self) { static_cast<ThreadObjBase*>(self)->mvRelease(); }, moduleLock_, &threadId_);
}

unsigned ThreadObjBase::muiRunThread(void* object) {
    auto* self = static_cast<ThreadObjBase*>(object);
    // The result is kept in a local because the release may delete the object.
    const unsigned result = self->muiThreadProc();
    self->mvRelease();
    return result;
}

// Keeps a handler's exception from ending the thread. The flag is shared by the handlers, so one
// streak gives one event: failure, failure, success, failure writes two.
bool ThreadObjBase::mbCallHandler(void (ThreadObjBase::*handler)()) {
    try {
        (this->*handler)();
        handlerFailed_ = false;
        return true;
    } catch (...) {
        if (!handlerFailed_)
            LogError(platform::WFormat(L"Unhandled exception in worker thread.\nError:%s", CurrentExceptionText()));
        handlerFailed_ = true;
        return false;
    }
}

unsigned ThreadObjBase::muiThreadProc() {
    // The module lock taken for this thread is given back however the procedure is left.
    struct ModuleLockGuard {
        PlainProcessModuleLock& lock;
        ~ModuleLockGuard() { lock.mvGiveBack(); }
    } moduleLock{moduleLock_};
    // Declared after the module lock's guard and so destroyed before it: the apartment is left
    // while the module is still locked.
    ApartmentScope apartment;
    bool started = false;
    bool waitFailed = false;
    for (;;) {
        // When several handles are signalled the wait returns the lowest index, so a stop goes
        // before waiting jobs, and the first job before a later one.
        const HANDLE handles[3] = {WorkerHost().mhStopEvent(), jobEvents_.get(0), jobEvents_.get(1)};
        const DWORD result = WaitForMultipleObjects(3, handles, FALSE, kTickMs);
        if (result == WAIT_FAILED) {
            // Read at once, before another call can overwrite it.
            const DWORD error = GetLastError();
            if (!waitFailed)
                LogError(platform::WFormat(
                    L"MsgWaitForMultipleObjects in (unsigned int __cdecl ThreadObjBase::muiThreadProc(void)) Failed.\n "
                    L"Error:%s",
                    GetSystemErrorText(error)));
            waitFailed = true;
            // A wait that keeps failing must not spin the processor.
            Sleep(kWaitRetryMs);
            continue;
        }
        waitFailed = false;
        if (result == WAIT_OBJECT_0) break;
        if (result == WAIT_OBJECT_0 + 1) {
            // Reset before the handler runs: a hand-over arriving meanwhile signals again and is
            // handled next, whereas a reset afterwards would lose it.
            jobEvents_.mvReset(0);
            started = true;
            mbCallHandler(&ThreadObjBase::mvOnSettingsEvent);
        } else if (result == WAIT_OBJECT_0 + 2) {
            jobEvents_.mvReset(1);
            if (started) {
                mbCallHandler(&ThreadObjBase::mvOnRestartEvent);
            } else {
                // A later hand-over that came before the first is the first job: leaving it
                // signalled would wake every wait at once.
                started = true;
                mbCallHandler(&ThreadObjBase::mvOnSettingsEvent);
            }
        } else if (result == WAIT_TIMEOUT) {
            if (started) mbCallHandler(&ThreadObjBase::mvOnTimer);
        }
    }
    mbCallHandler(&ThreadObjBase::mvOnStop);
    return 1;
}

SpMgr* ThreadObjBase::mpoCreateSpMgr(DbConnectionInfo& info) { return CreateSpMgr(info, false); }

void ThreadObjBase::mvForgetSpMgr(const DbConnectionInfo& info) { managers_.mvForget(info); }

const std::vector<std::wstring>& ThreadObjBase::mroGetDbNames() { return dbNames_; }

// False with an empty `vault` when the database is unknown or the lookup fails. The master
// database is asked only while the map is empty; a lookup that matched nothing leaves it empty, so
// the next call asks again.
bool ThreadObjBase::mbGetVaultName(const std::wstring& database, std::wstring* vault) {
    if (!vault) return false;
    vault->clear();
    if (dbNames_.empty()) return false;
    if (vaultNames_.empty()) {
        SpMasterDb* master = nullptr;
        if (!mbGetSp(jobInfo_, SpMgr::kMasterDb, &master)) return false;
        // Frees the records on each way out, so the names are copied out of them below.
        AutoLst<Lst<FileVaultInfo*>> vaults(true);
        const HRESULT hr = master->mhGetVaults(vaults.get(), database.c_str());
        if (FAILED(hr)) {
            // Only a lost link costs the manager, so that the next lookup connects again; after
            // other errors the connection is kept.
            if (hr == E_DB_LINK_FAILURE) managers_.mvForget(jobInfo_);
            return false;
        }
        for (auto* node = vaults->Head(); node; node = node->next) {
            const FileVaultInfo* record = node->value;
            if (!record) continue;
            const std::wstring name = record->databaseName;
            for (const std::wstring& handed : dbNames_) {
                // Exact match: a database named only in another case is another database.
                if (handed == name) {
                    vaultNames_.emplace(name, record->vaultName);  // the first record stays
                    break;
                }
            }
        }
    }
    auto found = vaultNames_.find(database);
    if (found == vaultNames_.end()) return false;
    *vault = found->second;
    return true;
}
