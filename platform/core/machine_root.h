#pragma once
// The machine root: the one folder under which the platform layers keep every file (hives,
// secrets, service records, event log, shell folders, logs). It is named by the environment
// variable TESMIRA_ROOT; without it, /var/lib/tesmira for root and ~/.local/share/tesmira for
// other users. The variable is read at every call, so a test can give each case its own root.
// A user other than root with neither TESMIRA_ROOT nor a home folder has no machine root:
// MachineRoot is then empty (and says so once on standard error), and every folder and file
// under it fails to open.
#include <string>
#include <sys/types.h>

namespace platform {

std::string MachineRoot();

// The folder `name` directly under the machine root, created (with the root itself) when
// missing, with `mode` for folders it creates. Returns an empty string when it cannot be made.
// `name` is one of the platform's own fixed names, never outside input.
std::string MachineFolder(const std::string& name, mode_t mode = 0755);

}  // namespace platform
