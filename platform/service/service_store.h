#pragma once
// Inside of the service layer: the service records in the registry, the status record, the
// manager's cross-process lock and the liveness test of a service process.
#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/wintypes.h"
#include "platform/service/service.h"

namespace platform::service_detail {

// The environment marker that StartServiceW gives the service process: the service name,
// and the start arguments, each as "<byte length>:<UTF-8 bytes>".
inline constexpr char kServiceNameVariable[] = "TESMIRA_SERVICE_NAME";
inline constexpr char kServiceArgsVariable[] = "TESMIRA_SERVICE_ARGS";

struct ServiceConfig {
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::wstring imagePath;
    std::wstring displayName;
    std::wstring loadOrderGroup;
    std::vector<std::wstring> dependencies;
    std::wstring startName = L"LocalSystem";
    bool markedForDelete = false;
};

struct StatusRecord {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    DWORD pid = 0;
    uint64_t startTime = 0;  // of the process, in clock ticks after boot; guards against pid reuse
};

// The signal by which the manager delivers the shutdown control (SIGTERM is the stop
// control); sent only to a service process that reported running and accepting shutdown.
inline constexpr int kShutdownSignal = SIGUSR1;

inline constexpr size_t kMaxServiceNameLength = 256;
// 1 to 256 characters, no '/' or '\'.
bool IsValidServiceName(const std::wstring& name);

// The registry path of the service below HKEY_LOCAL_MACHINE.
std::wstring ServiceKeyPath(const std::wstring& name);
// The names of the keys under the services key that can name a service, in the registry's
// order of names. Some hold no service record (EventLog): ReadConfig tells.
std::vector<std::wstring> ServiceNames();

// ERROR_SUCCESS, or ERROR_SERVICE_DOES_NOT_EXIST when there is no service record (a key
// without the value Type is not a service). *storedName gets the name as it was created.
DWORD ReadConfig(const std::wstring& name, ServiceConfig* config, std::wstring* storedName = nullptr);
// Writes a new record; ERROR_SERVICE_EXISTS when one is there.
DWORD CreateConfig(const std::wstring& name, const ServiceConfig& config);
DWORD MarkForDelete(const std::wstring& name);
DWORD RemoveRecord(const std::wstring& name);

// The status as recorded, stopped when none is. Never creates the key.
DWORD ReadStatus(const std::wstring& name, StatusRecord* record);
DWORD WriteStatus(const std::wstring& name, const StatusRecord& record);

// The status after the liveness test: a record that is not stopped but whose process has
// gone is written back as stopped with ERROR_PROCESS_ABORTED (and removed when marked for
// deletion). Takes the manager lock unless the caller holds it.
DWORD ReadLiveStatus(const std::wstring& name, StatusRecord* record, bool lockHeld = false);

// The start time of a live process, 0 when it is gone or a zombie.
uint64_t ProcessStartTime(pid_t pid);
bool ProcessAlive(DWORD pid, uint64_t startTime);

// The manager's lock across processes (a file lock under the machine root), for the
// read-check-write steps of start, delete and the liveness repair.
class ManagerLock {
public:
    ManagerLock();
    ~ManagerLock();
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace platform::service_detail
