#include "platform/core/machine_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The user's home folder; empty when neither HOME nor the user's account names one. No
// shared folder such as /tmp stands in for it: another user could have made the root there
// first.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    return {};
}

void ReportNoRoot() {
    static bool reported = false;
    if (reported) return;
    reported = true;
    std::fputs("tesmira: no machine root: TESMIRA_ROOT is not set and the user has no home folder\n", stderr);
}

bool MakeChain(const std::string& path, mode_t mode) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string MachineRoot() {
    if (const char* root = std::getenv("TESMIRA_ROOT"); root && *root) {
        std::string r = root;
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }
    if (geteuid() == 0) return "/var/lib/tesmira";
    std::string home = HomeFolder();
    if (home.empty()) {
        ReportNoRoot();
        return {};
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? std::string() : home) + "/.local/share/tesmira";
}

std::string MachineFolder(const std::string& name, mode_t mode) {
    const std::string root = MachineRoot();
    if (root.empty()) return {};
    std::string path = root + "/" + name;
    return MakeChain(path, mode) ? path : std::string();
}

}  // namespace platform
