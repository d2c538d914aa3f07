#include "platform/core/no_dumps.h"

#include <cerrno>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace platform {

int KeepProcessOutOfCoreDumps() {
    int error = 0;
    // Soft and hard: without privilege, nothing the process loads later can raise it again.
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) error = errno;
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace platform
