#pragma once
// A stop request that a long-running ERP object checks between its units of work (an export
// batch): a request lets the unit that runs finish and starts no other until it is withdrawn.
// May be set and cleared from any thread.
#include <atomic>

namespace nsErpHelpers {

class ProcessTerminator {
public:
    virtual ~ProcessTerminator() = default;

    void mvStopProcessing() { stop_ = true; }
    void mvResumeProcessing() { stop_ = false; }
    bool mbStopRequested() const { return stop_; }

private:
    std::atomic<bool> stop_{false};
};

}  // namespace nsErpHelpers
