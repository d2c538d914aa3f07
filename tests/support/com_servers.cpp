/*
 * Registers COM servers for tests by running the regsvr32 tool as a child process and turning a
 * non-zero result into an exception. The tool's output comes back through a pipe, and its exit
 * code through waitpid. RegisteredServers adds a COM apartment around this, opened before the
 * registration and closed by the destructor.
 */
#include "tests/support/com_servers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/com/apartment.h"

namespace testsupport {

// The exit code stays -1 when the pipe or fork fails or a signal ends the tool; 127 also stands
// for a failed execv.
ToolRun RunRegsvr32(const std::vector<std::string>& arguments) {
    ToolRun run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return run;
    std::vector<std::string> all{TESMIRA_REGSVR32_TOOL};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Reading goes on until every write end is closed, and only then comes waitpid: a tool that
    // fills the pipe would otherwise block while its parent waits for it.
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) run.output.append(buffer, static_cast<size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

void RegisterComServers(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        ToolRun run = RunRegsvr32({"/s", file});
        if (run.exitCode != 0)
            throw std::runtime_error("regsvr32 " + file + " failed with " + std::to_string(run.exitCode));
    }
}


RegisteredServers::RegisteredServers(const std::vector<std::string>& files) {
    initialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    RegisterComServers(files);
}

RegisteredServers::~RegisteredServers() {
    if (initialised_) CoUninitialize();
}

std::string HarklineFile() { return TESMIRA_HARKLINE_FILE; }
std::string MailPluginServerFile() { return TESMIRA_MAILPLUGIN_FILE; }
std::string StringTableServerFile() { return TESMIRA_STRINGTABLE_FILE; }
std::string ArchiveLinkServerFile() { return TESMIRA_ARCHIVELINK_FILE; }

}  // namespace testsupport
