#pragma once
// A program of the build started for a test as a plain process, its standard output and
// standard error appended to a file, in the test's environment. A program still running when
// the object goes is killed (SIGKILL) and waited for.
#include <string>
#include <sys/types.h>

namespace testsupport {

class SpawnedProgram {
public:
    // Starts `program` with one argument (none for null); Running() is false when it could
    // not be started.
    SpawnedProgram(const std::string& program, const std::string& output, const char* argument = nullptr);
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    // Waits for the program to end by itself; its exit code (-1 when it did not exit normally).
    int Wait();
    bool Running() const;
    // Sends the signal and returns the exit code (-1 when it did not exit normally).
    int End(int sig);

private:
    pid_t pid_ = -1;
};

}  // namespace testsupport
