#include "dbserver/workers/worker_host.h"

#include <atomic>

#include "foundation/odbc/module_lock.h"
#include "dbserver/service/service_module.h"

namespace {

class ServiceModuleWorkerHost final : public IWorkerHost {
public:
    HANDLE mhStopEvent() override { return g_Module.mhStopEvent(); }
    bool mbIsService() override { return g_Module.mbIsService() != FALSE; }
    void mvLock() override { g_Module.Lock(); }
    void mvUnlock() override { g_Module.Unlock(); }
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    void mvLogError(const std::wstring& text) override { g_Module.LogError(L"%s", text); }
};

ServiceModuleWorkerHost g_serviceHost;
std::atomic<IWorkerHost*> g_host{nullptr};

}  // namespace

IWorkerHost& WorkerHost() {
    IWorkerHost* host = g_host.load();
    return host ? *host : g_serviceHost;
}

IWorkerHost* SetWorkerHost(IWorkerHost* host) { return g_host.exchange(host); }

void PlainProcessModuleLock::mvTake() {
    // As a service the exchange is not reached, so held_ stays false and mvGiveBack does nothing.
    if (WorkerHost().mbIsService() || held_.exchange(true)) return;
    WorkerHost().mvLock();
}

void PlainProcessModuleLock::mvGiveBack() {
    if (held_.exchange(false)) WorkerHost().mvUnlock();
}

namespace {

class ServiceModuleLock final : public IModuleLock {
public:
    LONG Lock() override { return g_Module.Lock(); }
    LONG Unlock() override { return g_Module.Unlock(); }
};

ServiceModuleLock g_serviceModuleLock;

}  // namespace

void InstallServiceModuleLock(bool install) { SetModuleLock(install ? &g_serviceModuleLock : nullptr); }
