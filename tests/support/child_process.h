#pragma once
// A built program that a test starts, with its standard output and standard error going to
// files, and that ends with the test: the object kills it (SIGKILL) and waits for it when it
// goes, unless it has already been stopped or waited for.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts `program` with `arguments`; output to `out` and errors to `err` (the same file when
    // `err` is empty), each truncated first unless `append`. pid() is -1 when it did not start.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const std::string& out,
                 const std::string& err = {}, bool append = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with one argument (none for null), in the test's environment, its output
    // and errors appended to `output`.
    static ChildProcess Appending(const std::string& program, const std::string& output,
                                  const char* argument = nullptr);

    pid_t pid() const { return pid_; }
    bool Running() const;
    // Sends `signal` and waits for the end.
    int Stop(int signal);
    // Sends `signal` and waits up to `bound` for the end; -2 when it was still running then (it
    // is killed when the object goes).
    int Stop(int signal, std::chrono::milliseconds bound);
    // Waits for the program to end by itself.
    int Wait();
    // (All give the exit code, or 128 + the signal's number when a signal ended it, as a
    // shell reports it.)

private:
    pid_t pid_ = -1;
};

// The whole text of a file such as a program's output ("" when it cannot be read).
std::string ReadWholeTextFile(const std::string& path);

}  // namespace testsupport
