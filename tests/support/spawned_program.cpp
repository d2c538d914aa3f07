/*
 * Starts a child process with posix_spawn and keeps its pid in pid_, where -1 means that there is
 * nothing to signal or wait for.
 */
#include "tests/support/spawned_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testsupport {

SpawnedProgram::SpawnedProgram(const std::string& program, const std::string& output, const char* argument) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both descriptors are opened separately and have their own offsets; O_APPEND keeps one stream
    // from overwriting the other.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A null argument ends the list early.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

SpawnedProgram::~SpawnedProgram() {
    if (pid_ > 0) End(SIGKILL);
}

int SpawnedProgram::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    // Forgotten once reaped, so that a later End or the destructor cannot signal a process that
    // reuses the number.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SpawnedProgram::Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

int SpawnedProgram::End(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    return Wait();
}

}  // namespace testsupport
