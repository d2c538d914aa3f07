#pragma once
// The base of the worker threads that the main mail thread feeds with jobs. A job is the
// SQL Server's connection data plus the vault databases that are runnable in the cycle. The
// base owns the thread procedure, the two manual-reset job events (event 0 carries the
// first hand-over, event 1 every later one), the hand-over under the lock, an intrusive
// reference count, the cache of stored-procedure managers (one per login to a server) and
// the cache that maps a vault database to its vault's name. What a job does is left to the
// derived class's handlers.
//
// The thread procedure waits on the service stop event, event 0 and event 1 (the lowest
// signalled wins, so a stop goes before a job and event 0 before event 1), with a 60-second
// tick that restarts at every wait:
//   stop        mvOnStop, and the thread ends;
//   event 0     reset, mvOnSettingsEvent; the worker is started from then on;
//   event 1     reset, then mvOnRestartEvent once started; before the first job it counts
//               as the first job (mvOnSettingsEvent), so it is never left signalled;
//   tick        mvOnTimer once started, else nothing.
// An event is reset before its handler runs, so a hand-over during a handler is served by
// the next wait. A handler that throws is reported (once per streak of failing handler
// calls) and the thread goes on; a failing wait is reported once per streak and tried again
// after a second. As a plain process the thread holds the module's lock for its life.
//
// Threads: the creator (the main mail thread) constructs, starts, hands over and holds
// references; everything else runs on the worker thread. The lock guards the job data, the
// database names, the vault-name cache and the manager cache: the hand-over takes it, and
// the worker holds it while it uses them (mbGetSp and mbGetVaultName take no lock).
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "dbserver/workers/db_connection_info.h"
#include "dbserver/workers/job_events.h"
#include "dbserver/workers/sp_mgr_cache.h"
#include "dbserver/workers/worker_host.h"
#include "foundation/util/critical_section.h"
#include "platform/core/wintypes.h"

class ThreadObjBase {
public:
    // The start routine of a worker thread; its argument is the object.
    using ThreadEntry = unsigned (*)(void*);

    // The idle tick, and the pause after a failed wait.
    static constexpr DWORD kTickMs = 60000;
    static constexpr DWORD kWaitRetryMs = 1000;

    ThreadObjBase(const ThreadObjBase&) = delete;
    ThreadObjBase& operator=(const ThreadObjBase&) = delete;

    // The hand-over: under the lock the job data takes all of `info` (its failedConnects
    // included), the database names are replaced, the vault-name cache is emptied and the
    // job event is set. When the new job data names another login than the last, the
    // manager of the last login is given back, so the next use connects with the new one.
    // The first hand-over goes through mbSetFirstJob, every later one through mbSetNextJob.
    virtual bool mbSetFirstJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names);
    virtual bool mbSetNextJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names);

    virtual void mvAddRef();
    // The release that reaches 0 deletes the object.
    virtual void mvRelease();

    // Starts the thread (the derived class calls mpoStartThread); its handle, which the
    // caller waits on and closes, or null with GetLastError set.
    virtual HANDLE mpoStart() = 0;

    virtual ~ThreadObjBase();

    // The number of references (for tests and checks).
    LONG mlRefCount() const { return refs_.load(); }

protected:
    ThreadObjBase();

    // Job event 0 was served: the first job, or a job that arrived before it.
    virtual void mvOnSettingsEvent() = 0;
    // The service stop event was signalled; the last call on the thread.
    virtual void mvOnStop() = 0;
    // kTickMs passed without any event, after the first job.
    virtual void mvOnTimer() = 0;
    // Job event 1 was served (a later hand-over).
    virtual void mvOnRestartEvent() = 0;

    // The thread procedure (see above); returns 1.
    virtual unsigned muiThreadProc();

    // Makes the job events when they do not exist yet, takes the thread's reference and starts
    // `entry` with the object as argument. The default entry runs muiThreadProc and gives the
    // thread's reference back; an own entry must do the same (muiRunThread). Null when the
    // events cannot be made (error event "Could not create ThreadObjBase events.\nError:%s")
    // or the thread does not start (the reference is given back, GetLastError set).
    virtual HANDLE mpoStartThread(ThreadEntry entry = &ThreadObjBase::muiRunThread);

    // The vault name of `database` from the master database's list, cached until the next
    // hand-over (see the .cpp for when the list is read again). False with an empty *vault
    // when it is not known, when no names were handed over, or when the list cannot be read;
    // false for a null `vault`. Call under the lock.
    virtual bool mbGetVaultName(const std::wstring& database, std::wstring* vault);

    // The database names of the last hand-over, in the caller's order. Read under the lock.
    virtual const std::vector<std::wstring>& mroGetDbNames();

    // Runs the object's muiThreadProc and gives back the reference mpoStartThread took.
    static unsigned muiRunThread(void* object);

    // The hand-over (index 0 or 1; any other index is refused with false).
    bool mbSetJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names, int index);
    bool mbCreateEvents();
    void mvSetEvent(int index);

    // The procedure object `index` of the manager for `info`'s login, connecting one when
    // none is cached (mpoCreateSpMgr). False with *out null when there is no manager or the
    // manager has no such procedures; false for a null `out`. `info` is normally the job
    // data (mroJobInfo), whose failedConnects counts the failures. Call under the lock.
    template <class T>
    bool mbGetSp(DbConnectionInfo& info, int index, T** out) {
        if (!out) return false;
        *out = nullptr;
        SpMgr* manager = managers_.mpoGet(info, false);
        if (manager) *out = static_cast<T*>(manager->mpoGetProcedure(index));
        return *out != nullptr;
    }
    // A new connected manager for `info` (without its database), owned by the caller;
    // null on failure, reported once per streak through info.failedConnects.
    SpMgr* mpoCreateSpMgr(DbConnectionInfo& info);
    // Gives back the cached manager of `info`'s login, after a call through it found its
    // link lost (E_DB_LINK_FAILURE): the next mbGetSp connects again. Call under the lock;
    // procedure objects taken from that manager must not be used afterwards.
    void mvForgetSpMgr(const DbConnectionInfo& info);

    // The job data of the last hand-over. Use under the lock.
    DbConnectionInfo& mroJobInfo() { return jobInfo_; }
    utility::CCriticalSection& mroLock() { return lock_; }
    DWORD mdwThreadId() const { return threadId_; }
    // The job events (null before mpoStartThread made them).
    HANDLE mhJobEvent(int index) const { return jobEvents_.get(index); }

private:
    bool mbCallHandler(void (ThreadObjBase::*handler)());

    std::atomic<LONG> refs_{0};
    SpMgrCache managers_;
    utility::CCriticalSection lock_;
    DbConnectionInfo jobInfo_;
    bool hadJob_ = false;
    unsigned threadId_ = 0;
    JobEvents jobEvents_;
    std::map<std::wstring, std::wstring> vaultNames_;
    std::vector<std::wstring> dbNames_;
    bool handlerFailed_ = false;
    PlainProcessModuleLock moduleLock_;
};
