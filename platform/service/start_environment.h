#pragma once
// Inside of the service layer: what a service process starts with. A service never inherits
// the working folder or the environment of whoever asked for the start (an administrator's
// shell, a tool): it runs in the machine root's system folder with a fixed set of variables,
// so that relative paths and settings taken from the environment mean the same at every start.
#include <string>
#include <vector>

namespace platform::service_detail {

// The service's working folder: "system" under the machine root, made when missing. Empty
// when there is no machine root.
std::string ServiceWorkingFolder();

// The whole environment ("NAME=value") of a service process: TESMIRA_ROOT naming the
// manager's machine root, a fixed PATH, the machine's locale (from /etc/default/locale, else
// C.UTF-8), the ODBC configuration variables and the sanitizer settings of a test build as the
// caller has them (they name the machine's driver and data source files, not the caller's
// own state), then `extra` (the start's own variables).
std::vector<std::string> ServiceEnvironment(const std::vector<std::string>& extra);

}  // namespace platform::service_detail
