/*
 * Brings the machine's services up in dependency order and takes them down in the reverse order,
 * one at a time. Both entry points read the names and configurations once, order them, then act on
 * each service and poll its recorded status until it settles or its time runs out. Starting goes
 * through the service manager calls, while shutting down signals the recorded process directly.
 * The ordered list holds pointers into the entry list, so that list has to stay alive and
 * unchanged while the order is in use.
 */
#include "platform/service/machine_start.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <thread>

#include "platform/core/atomic_file.h"
#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/service/scoped_sc_handle.h"
#include "platform/service/service.h"
#include "platform/service/service_store.h"

using namespace platform::service_detail;

namespace platform {

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(50);

struct Entry {
    std::wstring name;
    ServiceConfig config;
};

// Names compare without letter case, as the manager finds them.
std::wstring Key(const std::wstring& name) { return UpperCase(name); }

// `entries` ordered so that each comes after those of them it depends on; those caught in a
// dependency cycle come last, in name order.
std::vector<const Entry*> DependencyOrder(const std::vector<Entry>& entries) {
    std::map<std::wstring, const Entry*> byName;
    for (const Entry& e : entries) byName[Key(e.name)] = &e;
    std::vector<const Entry*> order;
    std::set<std::wstring> placed;
    bool progress = true;
    // Each pass places the entries whose dependencies are already placed. With A needing B and B
    // needing C, the passes over A, B, C place C, then B, then A. A pass that places nothing means
    // a cycle, and ends the loop.
    while (progress && order.size() < entries.size()) {
        progress = false;
        for (const Entry& e : entries) {
            if (placed.count(Key(e.name))) continue;
            const bool ready = std::all_of(e.config.dependencies.begin(), e.config.dependencies.end(),
                                           [&](const std::wstring& d) {
                                               // A dependency outside the list counts as met, or
                                               // its dependents could never be placed.
                                               return !byName.count(Key(d)) || placed.count(Key(d));
                                           });
            if (!ready) continue;
            order.push_back(&e);
            placed.insert(Key(e.name));
            progress = true;
        }
    }
    for (const Entry& e : entries)
        if (!placed.count(Key(e.name))) order.push_back(&e);
    return order;
}

std::vector<Entry> Services(bool automaticOnly) {
    std::vector<Entry> entries;
    for (const std::wstring& name : ServiceNames()) {
        Entry e{name, {}};
        if (ReadConfig(name, &e.config) != ERROR_SUCCESS) continue;
        if (automaticOnly && e.config.startType != SERVICE_AUTO_START) continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Polls the recorded status until `done` holds or `wait` has passed; the last status seen.
template <typename Done>
StatusRecord WaitFor(const std::wstring& name, std::chrono::milliseconds wait, Done done) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    // `done` is tested before the time, so a wait of zero still looks once.
    const auto end = std::chrono::steady_clock::now() + wait;
    StatusRecord record;
    for (;;) {
        if (ReadLiveStatus(name, &record) != ERROR_SUCCESS) return record;
        if (done(record) || std::chrono::steady_clock::now() >= end) return record;
        std::this_thread::sleep_for(kPollPause);
    }
}

DWORD StartOne(const std::wstring& name, std::chrono::milliseconds wait) {
    ScopedScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) return GetLastError();
    ScopedScHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service.get()) return GetLastError();
    if (!StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return GetLastError();
    const StatusRecord record = WaitFor(name, wait, [](const StatusRecord& r) {
        return r.status.dwCurrentState != SERVICE_START_PENDING;
    });
    switch (record.status.dwCurrentState) {
        case SERVICE_RUNNING: return ERROR_SUCCESS;
        case SERVICE_START_PENDING: return ERROR_SERVICE_REQUEST_TIMEOUT;
        // A stop with exit code 0 would read as success to the caller, so it becomes
        // ERROR_PROCESS_ABORTED; a code of 5 is passed on as 5.
        case SERVICE_STOPPED: return record.status.dwWin32ExitCode ? record.status.dwWin32ExitCode : ERROR_PROCESS_ABORTED;
        default: return ERROR_SUCCESS;  // it runs, and something else already controls it
    }
}

}  // namespace

std::vector<ServiceOutcome> StartAutomaticServices(std::chrono::milliseconds wait) {
    const std::vector<Entry> entries = Services(true);
    std::set<std::wstring> failed;
    std::vector<ServiceOutcome> outcomes;
    for (const Entry* e : DependencyOrder(entries)) {
        const bool dependencyFailed =
            std::any_of(e->config.dependencies.begin(), e->config.dependencies.end(),
                        [&](const std::wstring& d) { return failed.count(Key(d)) > 0; });
        const DWORD error = dependencyFailed ? ERROR_SERVICE_DEPENDENCY_FAIL : StartOne(e->name, wait);
        // A service skipped for its dependency counts as failed too, so the failure travels down
        // the chain: if A fails, B, which needs A, and C, which needs B, are both left unstarted.
        if (error != ERROR_SUCCESS) failed.insert(Key(e->name));
        outcomes.push_back({e->name, error});
    }
    return outcomes;
}

std::vector<ServiceOutcome> ShutDownServices(std::chrono::milliseconds budget) {
    const std::vector<Entry> entries = Services(false);
    std::vector<const Entry*> order = DependencyOrder(entries);
    std::reverse(order.begin(), order.end());  // dependents first
    std::vector<ServiceOutcome> outcomes;
    for (const Entry* e : order) {
        StatusRecord record;
        if (ReadLiveStatus(e->name, &record) != ERROR_SUCCESS) continue;
        const SERVICE_STATUS& s = record.status;
        if (s.dwCurrentState == SERVICE_STOPPED || !(s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ||
            (s.dwCurrentState != SERVICE_RUNNING && s.dwCurrentState != SERVICE_PAUSED))
            continue;
        if (kill(static_cast<pid_t>(record.pid), kShutdownSignal) != 0) {
            outcomes.push_back({e->name, Win32ErrorFromErrno(errno)});
            continue;
        }
        // A service can report stopped while its process is still finishing, so the process must
        // be gone too before it counts as ended. The pid is copied because the wait below
        // overwrites the record.
        const DWORD pid = record.pid;
        const auto ended = [pid](const StatusRecord& r) {
            return r.status.dwCurrentState == SERVICE_STOPPED && ProcessStartTime(static_cast<pid_t>(pid)) == 0;
        };
        // The budget is per service: three that hang at 60 seconds each take about 180 seconds.
        record = WaitFor(e->name, budget, ended);
        outcomes.push_back({e->name, ended(record) ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT});
    }
    return outcomes;
}

}  // namespace platform
