/*
 * Runs real worker threads and checks how they serve job hand-overs, ticks, stop requests, failing
 * handlers and failing waits, and who keeps the worker alive. RecordingWorker notes each handler
 * call on the worker thread, and the test thread waits for those notes. In the fixture tests a
 * fake clock drives the ticks and pauses, so a test first waits until the worker is blocked and
 * then advances the time. A FakeWorkerHost supplies the stop event and collects the reported
 * errors. The last test covers list ownership and needs no thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbserver/workers/auto_lst.h"
#include "dbserver/workers/thread_obj_base.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/handle.h"
#include "platform/sync/wait.h"
#include "tests/dbserver/workers/host/fake_worker_host.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/temp_root.h"

namespace {

using testsupport::FakeWorkerHost;

// A worker that records which handler ran, with the job data it saw.
class RecordingWorker final : public ThreadObjBase {
public:
    HANDLE mpoStart() override { return mpoStartThread(); }

    // Returns what was recorded when the 30 seconds run out, even if that is fewer than `count`,
    // so the caller has to check the result.
    std::vector<std::string> WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
        return calls_;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::wstring> seenUsers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return users_;
    }
    // The next handler calls throw.
    void ThrowFromHandlers(bool on) { throw_ = on; }
    // The next handler call blocks until Release is called.
    void HoldNextHandler() { hold_ = true; }
    // Clears the flag under the mutex that Record waits with, so the wake-up cannot slip in
    // between its check and its wait.
    void ReleaseHandler() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

    using ThreadObjBase::mbCreateEvents;
    using ThreadObjBase::mhJobEvent;
    using ThreadObjBase::mbGetSp;
    using ThreadObjBase::mbGetVaultName;
    using ThreadObjBase::mbSetJob;
    using ThreadObjBase::mroJobInfo;
    using ThreadObjBase::mvForgetSpMgr;

    // Shared by all workers of the process and not reset between tests, so a test compares it with
    // a value taken earlier.
    static inline std::atomic<int> destroyed{0};
    ~RecordingWorker() override { ++destroyed; }

protected:
    void mvOnSettingsEvent() override { Record("settings"); }
    void mvOnStop() override { Record("stop"); }
    void mvOnTimer() override { Record("timer"); }
    void mvOnRestartEvent() override { Record("restart"); }

private:
    // Runs on the worker thread. The call is recorded and announced before the hold and the throw,
    // so a test can see a handler that is still blocked, and a failing call counts as well.
    void Record(const char* what) {
        std::wstring user;
        {
            // The job lock is given up before mutex_ is taken, so the two are not nested here and
            // a held handler does not block a new hand-over.
            utility::CSingleLock lock(&mroLock());
            user = mroJobInfo().user;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back(what);
        users_.push_back(user);
        changed_.notify_all();
        // The wait releases mutex_, so the test can still read the calls while the handler is
        // held.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold_; });
        if (throw_) throw std::runtime_error("handler failed");
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<std::wstring> users_;
    std::atomic<bool> throw_{false};
    bool hold_ = false;
};

// The user name is what tells one job from another in seenUsers.
DbConnectionInfo Job(const wchar_t* user) { return DbConnectionInfo(L"server", L"", user, L"secret"); }

class ThreadObjBaseTest : public testing::Test {
protected:
    // A new worker has no reference yet. This one is the creator's, and TearDown gives it back
    // instead of deleting the object.
    void SetUp() override { worker_->mvAddRef(); }
    void TearDown() override {
        if (thread_) {
            host_.SignalStop();
            EXPECT_EQ(WaitForSingleObject(thread_, 30000), WAIT_OBJECT_0);
            CloseHandle(thread_);
        }
        worker_->mvRelease();
    }
    void Start() {
        thread_ = worker_->mpoStart();
        ASSERT_NE(thread_, nullptr);
    }
    // The worker is blocked in its wait (a tick away).
    void WaitUntilIdle() { ASSERT_TRUE(clock_.WaitForTimedWaiters(1)); }
    // Clearing thread_ tells TearDown that there is nothing left to stop or close.
    void Join() {
        ASSERT_EQ(WaitForSingleObject(thread_, 30000), WAIT_OBJECT_0);
        CloseHandle(thread_);
        thread_ = nullptr;
    }

    // The clock comes first so that it is built before the host and the worker and outlives them.
    platform::FakeClock clock_;
    platform::ScopedClock useClock_{clock_};
    FakeWorkerHost host_;
    RecordingWorker* worker_ = new RecordingWorker;
    HANDLE thread_ = nullptr;
};

TEST_F(ThreadObjBaseTest, TickRunsNothingBeforeTheFirstJobAndTheTimerAfterIt) {
    Start();
    WaitUntilIdle();
    // A whole tick passes without a job, and the worker must return to its wait without calling a
    // handler.
    clock_.Advance(ThreadObjBase::kTickMs);
    WaitUntilIdle();
    EXPECT_TRUE(worker_->calls().empty());

    ASSERT_TRUE(worker_->mbSetFirstJob(Job(L"u"), {L"db"}));
    EXPECT_EQ(worker_->WaitForCalls(1), std::vector<std::string>{"settings"});
    WaitUntilIdle();
    // The tick is counted from the wait that follows the settings call: one millisecond short of
    // it runs nothing, and the last one brings the timer.
    clock_.Advance(ThreadObjBase::kTickMs - 1);
    WaitUntilIdle();
    EXPECT_EQ(worker_->calls().size(), 1u);
    clock_.Advance(1);
    EXPECT_EQ(worker_->WaitForCalls(2), (std::vector<std::string>{"settings", "timer"}));
    host_.SignalStop();
    Join();
    EXPECT_EQ(worker_->calls().back(), "stop");
}

// All signals are set before the thread starts, so its first wait finds them together. A stop ends
// the thread at once and the pending jobs are dropped; otherwise event 0 is served before event 1.
TEST_F(ThreadObjBaseTest, EventsSignalledTogetherAreServedStopFirstThenZeroThenOne) {
    struct Case {
        bool stop, first, next;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {true, true, true, {"stop"}},
        {false, true, true, {"settings", "restart"}},
        // A later hand-over before the first counts as the first, and is not left set.
        {false, false, true, {"settings"}},
    };
    for (const Case& c : cases) {
        // Takes the place of the fixture's host for this round. It must outlive the thread, which
        // is joined before the round ends.
        FakeWorkerHost host;
        auto* worker = new RecordingWorker;
        worker->mvAddRef();
        // The events have to exist before a job can be signalled ahead of the start.
        ASSERT_TRUE(worker->mbCreateEvents());
        if (c.first) worker->mbSetFirstJob(Job(L"a"), {});
        if (c.next) worker->mbSetNextJob(Job(L"b"), {});
        if (c.stop) host.SignalStop();
        HANDLE thread = worker->mpoStart();
        ASSERT_NE(thread, nullptr);
        worker->WaitForCalls(c.calls.size());
        if (!c.stop) {
            // Nothing is left signalled: the worker goes back to its wait.
            ASSERT_TRUE(clock_.WaitForTimedWaiters(1));
            EXPECT_FALSE(WaitForSingleObject(worker->mhJobEvent(0), 0) == WAIT_OBJECT_0);
            EXPECT_FALSE(WaitForSingleObject(worker->mhJobEvent(1), 0) == WAIT_OBJECT_0);
            host.SignalStop();
        }
        ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
        CloseHandle(thread);
        std::vector<std::string> expected = c.calls;
        if (!c.stop) expected.push_back("stop");
        EXPECT_EQ(worker->calls(), expected) << "stop " << c.stop << " first " << c.first << " next " << c.next;
        worker->mvRelease();
    }
}

TEST_F(ThreadObjBaseTest, HandOversDuringAHandlerAreServedOncePerEventWithTheLatestData) {
    Start();
    worker_->HoldNextHandler();
    worker_->mbSetFirstJob(Job(L"first"), {});
    // The settings call must have read its user before the next hand-over replaces the job data,
    // or it would record a later one.
    worker_->WaitForCalls(1);
    worker_->mbSetNextJob(Job(L"second"), {});
    // The second signal falls on an event that is already set, so both hand-overs give one restart
    // call, and that call sees "third".
    worker_->mbSetNextJob(Job(L"third"), {});
    worker_->ReleaseHandler();
    EXPECT_EQ(worker_->WaitForCalls(2), (std::vector<std::string>{"settings", "restart"}));
    WaitUntilIdle();
    EXPECT_EQ(worker_->calls().size(), 2u);
    EXPECT_EQ(worker_->seenUsers(), (std::vector<std::wstring>{L"first", L"third"}));
}

// Only 0 and 1 name a job event. Any other index must fail and leave both events unset.
TEST_F(ThreadObjBaseTest, HandOverWithAnotherIndexIsRefused) {
    ASSERT_TRUE(worker_->mbCreateEvents());
    EXPECT_FALSE(worker_->mbSetJob(Job(L"u"), {}, 2));
    EXPECT_FALSE(worker_->mbSetJob(Job(L"u"), {}, -1));
    EXPECT_NE(WaitForSingleObject(worker_->mhJobEvent(0), 0), WAIT_OBJECT_0);
    EXPECT_NE(WaitForSingleObject(worker_->mhJobEvent(1), 0), WAIT_OBJECT_0);
}

TEST_F(ThreadObjBaseTest, ThreadKeepsTheObjectAliveAfterTheCreatorLetsGo) {
    const int before = RecordingWorker::destroyed;
    Start();
    // One reference is the creator's and one the thread's.
    EXPECT_EQ(worker_->mlRefCount(), 2);
    worker_->mvRelease();
    RecordingWorker* worker = worker_;
    worker_ = nullptr;
    EXPECT_EQ(RecordingWorker::destroyed, before);
    // The plain pointer is still valid here, because the running thread holds the last reference
    // until it ends.
    worker->mbSetFirstJob(Job(L"u"), {});
    worker->WaitForCalls(1);
    host_.SignalStop();
    Join();
    EXPECT_EQ(RecordingWorker::destroyed, before + 1);
    worker_ = new RecordingWorker;  // for TearDown
    worker_->mvAddRef();
}

// Calls 1 and 2 fail and give one report, call 3 succeeds and ends the streak, and call 4 fails
// and gives the second report.
TEST_F(ThreadObjBaseTest, FailingHandlersAreReportedOncePerStreakAndTheThreadGoesOn) {
    Start();
    worker_->ThrowFromHandlers(true);
    worker_->mbSetFirstJob(Job(L"u"), {});
    worker_->WaitForCalls(1);
    worker_->mbSetNextJob(Job(L"u"), {});
    worker_->WaitForCalls(2);
    // Record announces a call before it reads the throw flag. Without this wait, switching the
    // flag could still turn the second failure into a success.
    WaitUntilIdle();
    worker_->ThrowFromHandlers(false);
    worker_->mbSetNextJob(Job(L"u"), {});
    worker_->WaitForCalls(3);
    WaitUntilIdle();
    worker_->ThrowFromHandlers(true);
    worker_->mbSetNextJob(Job(L"u"), {});
    worker_->WaitForCalls(4);
    WaitUntilIdle();
    EXPECT_EQ(host_.CountErrors(L"Unhandled exception in worker thread.\nError:handler failed"), 2);
}

TEST_F(ThreadObjBaseTest, FailingWaitIsReportedOnceAndRetriedAfterAPause) {
    // A null handle makes the worker's wait fail each time.
    host_.SetStopEvent(nullptr);
    Start();
    for (int i = 0; i < 3; ++i) {
        WaitUntilIdle();  // the pause after the failed wait
        clock_.Advance(ThreadObjBase::kWaitRetryMs);
    }
    EXPECT_EQ(host_.CountErrors(L"MsgWaitForMultipleObjects in (unsigned int __cdecl "
                                L"ThreadObjBase::muiThreadProc(void)) Failed.\n Error:"),
              1);
    // The worker asks for the stop event again on its next try, so it finds the restored one. The
    // clock must move once more to end the pause it may be in.
    host_.SetStopEvent(host_.OwnStopEvent());
    host_.SignalStop();
    clock_.Advance(ThreadObjBase::kWaitRetryMs);
    Join();
}

TEST(ThreadObjBaseModuleLock, PlainProcessHoldsTheModuleLockForTheThreadsLife) {
    for (bool isService : {false, true}) {
        FakeWorkerHost host(isService);
        auto* worker = new RecordingWorker;
        worker->mvAddRef();
        HANDLE thread = worker->mpoStart();
        ASSERT_NE(thread, nullptr);
        worker->mbSetFirstJob(Job(L"u"), {});
        // A handler call proves that the thread is running, so the lock count can be read. In a
        // plain process it is 1 until the thread ends, in a service it stays 0.
        worker->WaitForCalls(1);
        EXPECT_EQ(host.locks(), isService ? 0 : 1);
        host.SignalStop();
        ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_EQ(host.locks(), 0);
        worker->mvRelease();
    }
}

// Frees every record it is given.
TEST(AutoLstTest, OwningListFreesItsRecordsAndALoanedOneLeavesThem) {
    auto* kept = static_cast<FileVaultInfo*>(CoTaskMemAlloc(sizeof(FileVaultInfo)));
    {
        // Both lists end with this block. The owning one must free its three records, while `kept`
        // has to survive and is freed once below.
        AutoLst<Lst<FileVaultInfo*>> owning(true);
        for (int i = 0; i < 3; ++i) owning->AddTail(static_cast<FileVaultInfo*>(CoTaskMemAlloc(sizeof(FileVaultInfo))));
        AutoLst<Lst<FileVaultInfo*>> loaned(false);
        loaned->AddTail(kept);
    }
    // Leaks or double frees show under the sanitizer.
    CoTaskMemFree(kept);
}

}  // namespace
