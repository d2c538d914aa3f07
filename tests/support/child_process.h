#pragma once
// A built program that a test starts, with its standard output and standard error going to
// files, and that ends with the test: the object kills it (SIGKILL) and waits for it when it
// goes, unless it has already been stopped or waited for.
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

    pid_t pid() const { return pid_; }
    bool Running() const;
    // Sends `signal` and waits for the end.
    int Stop(int signal);
    // Waits for the program to end by itself.
    int Wait();
    // (Both give the exit code, or 128 + the signal's number when a signal ended it, as a
    // shell reports it.)

private:
    pid_t pid_ = -1;
};

}  // namespace testsupport
