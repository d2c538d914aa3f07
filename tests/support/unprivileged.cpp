/*
 * Forks a child that runs the given part under an unprivileged id and reports through its exit
 * code. The ids are chosen before the fork; a caller that is not root keeps its own.
 */
#include "tests/support/unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

uid_t UnprivilegedUid() {
    if (geteuid() != 0) return geteuid();
    // With 54321 and 54322 taken, the result is 54323.
    uid_t uid = kUnprivilegedIdBase;
    while (getpwuid(uid) != nullptr) ++uid;
    return uid;
}

gid_t UnprivilegedGid() {
    if (geteuid() != 0) return getegid();
    gid_t gid = kUnprivilegedIdBase;
    while (getgrgid(gid) != nullptr) ++gid;
    return gid;
}

bool HoldsWithoutPrivilege(const std::function<bool()>& part) {
    const bool root = geteuid() == 0;
    const uid_t uid = UnprivilegedUid();
    const gid_t gid = UnprivilegedGid();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (root) {
            // Group first: once the uid is dropped the group can no longer be changed.
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
            if (setuid(0) == 0) _exit(4);  // the drop must be for good
        }
        bool held = false;
        try {
            held = part();
        } catch (...) {
        }
        // _exit skips the exit handlers and stdio flushing inherited from the test process.
        _exit(held ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // Codes 1, 3 and 4 and death by a signal all give false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
