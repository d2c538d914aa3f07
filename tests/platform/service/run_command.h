#pragma once
// Runs a shell command for a test and gives its exit code and its output.
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace testsupport {

struct CommandResult {
    int exitCode = -1;  // -1 when the command did not exit normally
    std::string output;
};

// `withErrors`: standard error is part of the output; otherwise it is dropped.
inline CommandResult RunCommand(const std::string& command, bool withErrors = true) {
    CommandResult result;
    FILE* pipe = popen((command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace testsupport
