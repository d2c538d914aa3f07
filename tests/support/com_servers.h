#pragma once
// The built in-process servers and the regsvr32 tool, for tests that create objects through
// the class registry: a test registers the servers it uses into its own machine root (the
// TESMIRA_ROOT of the moment), as an administrator's set-up does with regsvr32.
#include <string>
#include <vector>

namespace testsupport {

struct ToolRun {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs the built regsvr32 with these arguments.
ToolRun RunRegsvr32(const std::vector<std::string>& arguments);
// Registers each file with regsvr32 /s; throws std::runtime_error when one fails.
void RegisterComServers(const std::vector<std::string>& files);

// For a test's life: a COM apartment on the constructing thread (as the service's threads
// have) and the given servers registered into the machine root of the moment. Declare it
// after the test's TempRoot.
class RegisteredServers {
public:
    explicit RegisteredServers(const std::vector<std::string>& files);
    ~RegisteredServers();
    RegisteredServers(const RegisteredServers&) = delete;
    RegisteredServers& operator=(const RegisteredServers&) = delete;

private:
    bool initialised_ = false;
};

// The built servers.
std::string HarklineFile();
std::string MailPluginServerFile();
std::string StringTableServerFile();
std::string ArchiveLinkServerFile();

}  // namespace testsupport
