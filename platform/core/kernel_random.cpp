/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "platform/core/kernel_random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool KernelRandom(void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform
