#pragma once
// The service shell as a worker thread sees it, for tests: a stop event of its own, a
// plain-process or service flag, a counted module lock and the error events it received.
// Installed for the object's life.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dbserver/workers/worker_host.h"

namespace testsupport {

class FakeWorkerHost final : public IWorkerHost {
public:
    explicit FakeWorkerHost(bool isService = true);
    ~FakeWorkerHost() override;

    HANDLE mhStopEvent() override { return stopEvent_.load(); }
    bool mbIsService() override { return isService_; }
    void mvLock() override { ++locks_; }
    void mvUnlock() override { --locks_; }
    void mvLogError(const std::wstring& text) override;

    void SignalStop();
    // Replaces the stop event (a test of failing waits sets a null one first).
    void SetStopEvent(HANDLE event) { stopEvent_ = event; }
    HANDLE OwnStopEvent() const { return ownStop_; }
    int locks() const { return locks_; }
    std::vector<std::wstring> errors() const;
    // The errors that begin with `prefix`.
    int CountErrors(const std::wstring& prefix) const;
    // Waits until `count` errors arrived; false after `limit`.
    bool WaitForErrors(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    bool isService_;
    HANDLE ownStop_;
    std::atomic<HANDLE> stopEvent_;
    std::atomic<int> locks_{0};
    mutable std::mutex mutex_;
    std::vector<std::wstring> errors_;
    IWorkerHost* previous_;
};

}  // namespace testsupport
