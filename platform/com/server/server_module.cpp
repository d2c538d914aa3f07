#include "platform/com/server/server_module.h"

namespace platform {

namespace {

std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};

}  // namespace

HRESULT ServerCanUnloadNow() { return gObjects.load() == 0 && gLocks.load() == 0 ? S_OK : S_FALSE; }

void ServerLock(bool lock) {
    if (lock) {
        ++gLocks;
        return;
    }
    // An unlock without its lock must not make the count negative and the server unloadable
    // while another caller still holds a lock.
    long held = gLocks.load();
    while (held > 0 && !gLocks.compare_exchange_weak(held, held - 1)) {
    }
}

ServerObjectCount::ServerObjectCount() { ++gObjects; }
ServerObjectCount::~ServerObjectCount() { --gObjects; }

}  // namespace platform
