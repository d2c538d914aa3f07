#pragma once
// What the service manager does when the machine starts and when it stops, for the commands
// that the system's start-up and shut-down run (`sc autostart`, `sc shutdown`).
//
// At start, every automatic-start service (start type 2) is started, each once the
// automatic-start services it depends on are running; a dependency that is no automatic-start
// service (another start type, or no service at all) is not started or waited for, and a
// service whose dependency did not start is not started (ERROR_SERVICE_DEPENDENCY_FAIL).
// Services of any other start type are left alone. At stop, every service that runs and
// accepts the shutdown control gets it, the services that depend on another before that
// one, and each is given its stop budget to end before the next is sent the control; one
// that does not accept it is left to the system's own stop of what remains.
#include <chrono>
#include <string>
#include <vector>

#include "platform/core/wintypes.h"

namespace platform {

// How long the start waits for one service to leave start pending.
inline constexpr std::chrono::seconds kAutoStartWait{60};
// How long the stop waits for one service to end after the shutdown control.
inline constexpr std::chrono::seconds kShutdownBudget{60};

inline constexpr DWORD ERROR_SERVICE_DEPENDENCY_FAIL = 1068;

struct ServiceOutcome {
    std::wstring name;
    // 0: running (started, or already running) or stopped (shut down); else the Windows
    // error: the failed start or shutdown, ERROR_SERVICE_REQUEST_TIMEOUT when the wait ran
    // out, ERROR_SERVICE_DEPENDENCY_FAIL.
    DWORD error = 0;
};

// The services in the order they were started (or found running).
std::vector<ServiceOutcome> StartAutomaticServices(std::chrono::milliseconds wait = kAutoStartWait);
// The services in the order they were sent the shutdown control.
std::vector<ServiceOutcome> ShutDownServices(std::chrono::milliseconds budget = kShutdownBudget);

}  // namespace platform
