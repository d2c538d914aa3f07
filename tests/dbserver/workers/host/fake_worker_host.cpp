/*
 * Puts a test host in place of the current worker host while it lives and gives the earlier one
 * back at the end, so hosts can nest if they end in reverse order. Errors are added under a mutex,
 * and readers work on copies of the list.
 */
#include "tests/dbserver/workers/host/fake_worker_host.h"

#include <thread>

#include "platform/sync/event.h"
#include "platform/sync/handle.h"

namespace testsupport {

// The event is manual-reset, so once set it stays set for later waits. previous_ is declared last,
// so the host is installed only after its other members are built.
FakeWorkerHost::FakeWorkerHost(bool isService)
    : isService_(isService), ownStop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), stopEvent_(ownStop_),
      previous_(SetWorkerHost(this)) {}

FakeWorkerHost::~FakeWorkerHost() {
    SetWorkerHost(previous_);
    CloseHandle(ownStop_);
}

void FakeWorkerHost::mvLogError(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(text);
}

void FakeWorkerHost::SignalStop() { SetEvent(ownStop_); }

std::vector<std::wstring> FakeWorkerHost::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

int FakeWorkerHost::CountErrors(const std::wstring& prefix) const {
    int count = 0;
    for (const std::wstring& error : errors())
        if (error.compare(0, prefix.size(), prefix) == 0) ++count;
    return count;
}

bool FakeWorkerHost::WaitForErrors(size_t count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (errors().size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
