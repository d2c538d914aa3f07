/*
 * Starts a program with posix_spawn and follows it through one pid, which also serves as the
 * state: above zero there is a child still to be reaped, and -1 means it never started or has been
 * reaped. Wait and a Stop that sees the end reset the pid, so later calls return -1 and the
 * destructor cannot signal a number the system may have given to another process. A bounded Stop
 * that runs out of time keeps the pid for the destructor's SIGKILL.
 */
#include "tests/support/child_process.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/eventually.h"

extern char** environ;

namespace testsupport {
namespace {

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& out, const std::string& err, bool append) {
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), flags, 0600);
    // The actions run in the order they were added, so descriptor 1 is already the output file
    // when it is duplicated. The duplicate shares its file offset, which keeps the two streams
    // from overwriting each other.
    if (err.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), flags, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess ChildProcess::Appending(const std::string& program, const std::string& output, const char* argument) {
    return ChildProcess(program, argument ? std::vector<std::string>{argument} : std::vector<std::string>{}, output,
                        {}, true);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) Stop(SIGKILL);
}

bool ChildProcess::Running() const {
    if (pid_ <= 0) return false;
    // WNOWAIT leaves an ended program unreaped, so that Stop or Wait still get its exit code
    // and its pid cannot pass to another process before then.
    siginfo_t info{};
    // While the child runs, WNOHANG makes waitid succeed with si_pid 0.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

int ChildProcess::Stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return Wait();
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds bound) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    if (!Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) return -2;
    pid_ = -1;
    return ExitCode(status);
}

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return ExitCode(status);
}

std::string ReadWholeTextFile(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

}  // namespace testsupport
