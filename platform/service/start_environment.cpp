#include "platform/service/start_environment.h"

#include <cstdlib>
#include <fstream>

#include "platform/core/machine_root.h"

namespace platform::service_detail {

namespace {

constexpr char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Variables passed on from the caller when set: where unixODBC finds its driver and data
// source lists, and how a sanitizer build of the service reports.
constexpr const char* kPassedOn[] = {"ODBCSYSINI",  "ODBCINI",      "ODBCINSTINI", "ASAN_OPTIONS",
                                     "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

bool IsLocaleName(const std::string& name) { return name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0; }

// The machine's locale settings, as the system's own services get them.
std::vector<std::string> MachineLocale() {
    std::vector<std::string> out;
    std::ifstream in("/etc/default/locale");
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (IsLocaleName(name) && !value.empty() && value.find_first_of("\"'$`\\") == std::string::npos)
            out.push_back(name + "=" + value);
    }
    if (out.empty()) out.push_back("LANG=C.UTF-8");
    return out;
}

}  // namespace

std::string ServiceWorkingFolder() { return MachineFolder("system", 0755); }

std::vector<std::string> ServiceEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    const std::string root = MachineRoot();
    if (!root.empty()) env.push_back("TESMIRA_ROOT=" + root);
    env.push_back(kPath);
    for (auto& locale : MachineLocale()) env.push_back(std::move(locale));
    for (const char* name : kPassedOn)
        if (const char* value = std::getenv(name); value && *value) env.push_back(std::string(name) + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace platform::service_detail
