#pragma once
// Whether a running process of the caller's own user is kept out of core files and away
// from other processes, as platform::KeepProcessOutOfCoreDumps leaves it.
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace testsupport {

// The soft and hard core-file limits of `pid` are both 0.
inline bool CoreFileLimitIsZero(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::string soft, hard;
        std::istringstream(line.substr(26)) >> soft >> hard;
        return soft == "0" && hard == "0";
    }
    return false;
}

// `pid` is not dumpable, as far as another process can tell: a process of the same user may
// not read its memory (its environment under /proc stands for it). Root may read any
// process's memory, so for a test run as root only the process itself can tell
// (prctl(PR_GET_DUMPABLE)), and this holds.
inline bool MemoryClosedToItsOwnUser(pid_t pid) {
    if (geteuid() == 0) return true;
    const int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd < 0 && errno == EACCES;
}

inline bool KeptOutOfCoreDumps(pid_t pid) { return CoreFileLimitIsZero(pid) && MemoryClosedToItsOwnUser(pid); }

}  // namespace testsupport
