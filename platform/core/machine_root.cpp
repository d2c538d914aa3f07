#include "platform/core/machine_root.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/tmp";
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
    return HomeFolder() + "/.local/share/tesmira";
}

std::string MachineFolder(const std::string& name, mode_t mode) {
    std::string path = MachineRoot() + "/" + name;
    return MakeChain(path, mode) ? path : std::string();
}

}  // namespace platform
