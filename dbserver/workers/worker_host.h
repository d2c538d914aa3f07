#pragma once
// What the worker threads ask of the service shell: the service stop event, whether the
// program runs as a plain process, the module's lock, and the error events. In the program
// it is the service module (g_Module); a test installs its own for the time of a case.
// Every call may be made from any thread.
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

// Holds the module's lock while the program runs as a plain process, so that the process
// does not end while a worker thread runs; as a service it takes nothing.
class PlainProcessModuleLock {
public:
    PlainProcessModuleLock();
    ~PlainProcessModuleLock();
    PlainProcessModuleLock(const PlainProcessModuleLock&) = delete;
    PlainProcessModuleLock& operator=(const PlainProcessModuleLock&) = delete;

private:
    bool locked_;
};
