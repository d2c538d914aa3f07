/*
 * Reduces the service control manager calls to three steps that report success or failure.
 * Stopping, querying and starting each get a fresh service handle from mpoOpen and close it before
 * returning, so only the manager handle lives as long as the object.
 */
#include "configtool/dialogs/service_control.h"

namespace {
constexpr DWORD kServiceAccess = SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;
}

ScmServiceControl::ScmServiceControl(SC_HANDLE scm, std::wstring serviceName)
    : scm_(scm), serviceName_(std::move(serviceName)) {}

ScmServiceControl::~ScmServiceControl() {
    if (scm_) CloseServiceHandle(scm_);
}

// The caller must close a non-null result. A null manager also gives null, so the steps need only
// one check.
SC_HANDLE ScmServiceControl::mpoOpen() { return scm_ ? OpenServiceW(scm_, serviceName_.c_str(), kServiceAccess) : nullptr; }

bool ScmServiceControl::mbStop() {
    SC_HANDLE service = mpoOpen();
    if (!service) return false;
    SERVICE_STATUS status{};
    const bool accepted = ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
    return accepted;
}

bool ScmServiceControl::mbQueryState(DWORD& state) {
    SC_HANDLE service = mpoOpen();
    if (!service) return false;
    SERVICE_STATUS status{};
    const bool queried = QueryServiceStatus(service, &status);
    CloseServiceHandle(service);
    // Written only on success, so the caller's value survives a failed query.
    if (queried) state = status.dwCurrentState;
    return queried;
}

bool ScmServiceControl::mbStart() {
    SC_HANDLE service = mpoOpen();
    if (!service) return false;
    const bool started = StartServiceW(service, 0, nullptr);
    CloseServiceHandle(service);
    return started;
}
