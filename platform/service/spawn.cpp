/*
 * Starts a program through two forks: a middle process opens a new session, forks the grandchild
 * that will become the program, and exits, so the caller reaps only the middle one. Pipes keep the
 * two sides in step. The grandchild's pid comes up first, then the caller runs its callback and
 * sends a go byte down, and a failed chdir or execve comes back as an errno.
 */
#include "platform/service/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::service_detail {

namespace {

// Gives the whole value or false: end-of-file after a part of it counts as failure, so no caller
// acts on half a pid or errno.
bool ReadAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void ClosePair(int pair[2]) {
    for (int i = 0; i < 2; ++i)
        if (pair[i] >= 0) close(pair[i]);
}

}  // namespace

int SpawnDetached(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& workingFolder, const std::string& outputPath,
                  const std::function<bool(pid_t)>& beforeExec, pid_t* pid) {
    *pid = 0;
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Empty args still give the program an argv[0], its own path. The pointers in argv and envp
    // point into these strings, which must stay unchanged until execve.
    std::vector<std::string> argStrings = args.empty() ? std::vector<std::string>{path} : args;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // pidPipe: the middle process tells the grandchild's pid. goPipe: the caller lets the
    // grandchild run the program (a closed pipe without a byte ends it). errPipe: close on
    // exec, so end-of-file means the program runs and an int means exec failed.
    int pidPipe[2] = {-1, -1}, goPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // The pairs start at -1 so that ClosePair can skip those that were never opened.
    if (pipe2(pidPipe, O_CLOEXEC) != 0 || pipe2(goPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        int error = errno;
        ClosePair(pidPipe);
        ClosePair(goPipe);
        ClosePair(errPipe);
        return error;
    }

    pid_t middle = fork();
    if (middle < 0) {
        int error = errno;
        ClosePair(pidPipe);
        ClosePair(goPipe);
        ClosePair(errPipe);
        return error;
    }
    if (middle == 0) {
        setsid();
        pid_t child = fork();
        if (child == 0) {
            // Only the caller may hold the write end, or a caller that gives up never ends us.
            close(goPipe[1]);
            close(pidPipe[0]);
            close(pidPipe[1]);
            close(errPipe[0]);
            char go = 0;
            if (!ReadAll(goPipe[0], &go, 1)) _exit(127);
            // A blocked signal mask and ignored signals outlive execve, so both are put back to
            // the defaults here.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
            int in = open("/dev/null", O_RDONLY);
            int out = open(outputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640);
            if (out < 0) out = open("/dev/null", O_WRONLY);
            // At 10 or above, the copy cannot be overwritten by the dup2 calls onto 0 to 2. With
            // err at 10, the loop below closes 3 to 9 and close_range everything from 11 up.
            int err = fcntl(errPipe[1], F_DUPFD_CLOEXEC, 10);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
            // Keep only the standard descriptors and the error pipe.
            for (int fd = 3; fd < err; ++fd) close(fd);
            close_range(static_cast<unsigned>(err) + 1, ~0U, 0);
            if (chdir(workingFolder.c_str()) != 0) {
                int error = errno;
                WriteAll(err, &error, sizeof error);
                _exit(127);
            }
            execve(path.c_str(), argv.data(), envp.data());
            int error = errno;
            WriteAll(err, &error, sizeof error);
            _exit(127);
        }
        // A failed fork sends -1, which the caller refuses because it is not above 0.
        WriteAll(pidPipe[1], &child, sizeof child);
        _exit(child > 0 ? 0 : 1);
    }

    // The caller's copies of the write ends must go first, or its reads below would never see
    // end-of-file.
    close(pidPipe[1]);
    close(goPipe[0]);
    close(errPipe[1]);
    pid_t child = 0;
    bool known = ReadAll(pidPipe[0], &child, sizeof child) && child > 0;
    close(pidPipe[0]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int result = 0;
    if (!known) {
        result = EAGAIN;
    } else {
        *pid = child;
        // *pid is already set here, so it stays set when the callback refuses and the result is
        // ECANCELED.
        if (beforeExec && !beforeExec(child)) {
            result = ECANCELED;
        } else {
            char go = 1;
            WriteAll(goPipe[1], &go, 1);
        }
    }
    close(goPipe[1]);
    if (result == 0) {
        int error = 0;
        // A reported 0 becomes ENOEXEC, so that a failure report can never read as success.
        if (ReadAll(errPipe[0], &error, sizeof error)) result = error ? error : ENOEXEC;
    }
    close(errPipe[0]);
    return result;
}

}  // namespace platform::service_detail
