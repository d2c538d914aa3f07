#pragma once
// What the worker threads ask of the service shell: the service stop event, whether the
// program runs as a plain process, the module's lock, and the error events. In the program
// it is the service module (g_Module); a test installs its own for the time of a case.
// Every call may be made from any thread.
#include <atomic>
#include <string>

#include "platform/core/wintypes.h"

class IWorkerHost {
public:
    virtual ~IWorkerHost() = default;
    // The manual-reset service stop event.
    virtual HANDLE mhStopEvent() = 0;
    virtual bool mbIsService() = 0;
    virtual void mvLock() = 0;
    virtual void mvUnlock() = 0;
    // One error event with `text` as it stands.
    virtual void mvLogError(const std::wstring& text) = 0;
};

// The installed host: the service module unless a test installed another.
IWorkerHost& WorkerHost();

// Installs `host` (nullptr puts the service module back) and returns the one installed
// before. Install before the workers start and remove after they have ended.
IWorkerHost* SetWorkerHost(IWorkerHost* host);

// The module's lock that a worker thread holds for its life while the program runs as a
// plain process, so that the process does not end while the worker runs; as a service
// nothing is taken. Taken before the thread starts (so no database object of another thread
// can bring the count to zero first) and given back when the thread ends.
class PlainProcessModuleLock {
public:
    // Takes the lock when the program runs as a plain process.
    void mvTake();
    // Gives back what mvTake took, once; any thread may call it.
    void mvGiveBack();

private:
    std::atomic<bool> held_{false};
};

// Makes the service module the module whose lock every database object holds
// (foundation/odbc/module_lock.h), so that a plain process ends when the count falls to zero;
// nullptr-safe to call again with false, which removes it. Called by the program once
// before any database object exists, and with false after the last one is gone.
void InstallServiceModuleLock(bool install = true);
