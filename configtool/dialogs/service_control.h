#pragma once
// One service, reached through the service control manager for the restart dialog. Each call
// opens the service (query status, start and stop rights), does its one step and closes it.
#include <string>

#include "platform/core/wintypes.h"
#include "platform/service/service.h"

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    // Asks the service to stop; false when there is no manager, no such service, or the
    // request is refused (for example because the service is not running).
    virtual bool mbStop() = 0;
    // The service's current state (SERVICE_STOPPED...); false when it cannot be queried.
    virtual bool mbQueryState(DWORD& state) = 0;
    // Asks the service to start; false when that fails.
    virtual bool mbStart() = 0;
};

// The real one. It owns the manager handle (null when opening the manager failed) and closes it
// when destroyed.
class ScmServiceControl : public ServiceControl {
public:
    ScmServiceControl(SC_HANDLE scm, std::wstring serviceName);
    ~ScmServiceControl() override;
    ScmServiceControl(const ScmServiceControl&) = delete;
    ScmServiceControl& operator=(const ScmServiceControl&) = delete;

    bool mbStop() override;
    bool mbQueryState(DWORD& state) override;
    bool mbStart() override;

private:
    SC_HANDLE mpoOpen();

    SC_HANDLE scm_;
    std::wstring serviceName_;
};
