/*
 * Runs CServiceModule inside the test process, with small thread procedures in place of the main
 * mail thread, and checks how a run starts, stops and reports. Run blocks, so several cases give
 * it a thread of its own while the test thread sends control codes or changes the lock count. In
 * an orderly stop the quit message goes to the mail thread, which posts WM_QUIT to the service
 * main thread, and that lets Run return. The mail thread starter has to be set before Run. Plain
 * runs are checked by their standard output, service runs by the event log.
 */
#include "dbserver/service/service_module.h"

#include <atomic>
#include <fstream>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbserver/service/command_line.h"
#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/message_queue.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "tests/support/temp_root.h"

namespace {

TEST(ServiceSwitch, ASwitchCountsOnlyWhenNothingFollowsIt) {
    // Case does not matter, and a switch must reach the end of the line. In "-UnregServer
    // -Service" the first token has text after it and fails, so the second one counts; in "-
    // Service" the token begins with a space and matches nothing.
    const std::pair<const wchar_t*, ServiceSwitch> cases[] = {
        {L"-Service", ServiceSwitch::Service},
        {L"/service", ServiceSwitch::Service},
        {L"-Service x", ServiceSwitch::None},
        {L"-RegServer", ServiceSwitch::RegServer},
        {L"/UNREGSERVER", ServiceSwitch::UnregServer},
        {L"-UnregServer -Service", ServiceSwitch::Service},
        {L"--Service", ServiceSwitch::Service},
        {L"x-RegServer", ServiceSwitch::RegServer},  // a token starts after any '-' or '/'
        {L"- Service", ServiceSwitch::None},
        {L"Service", ServiceSwitch::None},
        {L"", ServiceSwitch::None},
        {L"/path/to-things", ServiceSwitch::None},
    };
    for (auto [line, expected] : cases) EXPECT_EQ(ParseServiceSwitch(line), expected);
}

// A stand-in for the main mail thread: it notes the messages it gets and, on the quit
// message, lets the service main thread leave its loop, as the real one does at its end.
class FakeMailThread {
public:
    explicit FakeMailThread(CServiceModule& module) : module_(module) {}

    // The thread is created suspended and takes its first message only after the module resumes
    // it, when the module already has its handle and id. The starter keeps a pointer to this
    // object, which must therefore outlive the run.
    MailThreadStarter Starter() {
        return [this](DWORD* id) { return CreateThread(nullptr, 0, Proc, this, CREATE_SUSPENDED, id); };
    }
    // Returns a copy made under the lock, as Proc may be adding to the list on its own thread.
    std::vector<UINT> Seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    static DWORD Proc(LPVOID self) {
        auto* fake = static_cast<FakeMailThread*>(self);
        MSG msg{};
        // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            {
                std::lock_guard guard(fake->lock_);
                fake->seen_.push_back(msg.message);
            }
            if (msg.message == QuitMainThreadMessage()) {
                // Without this post the service main thread would stay in its message loop and Run
                // would never return. The message is noted before it, so Seen is complete once the
                // run has been joined.
                PostThreadMessageW(fake->module_.mdwMainThreadId(), WM_QUIT, 0, 0);
                break;
            }
        }
        return 0;
    }

    CServiceModule& module_;
    std::mutex lock_;
    std::vector<UINT> seen_;
};

class ServiceModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_.Init();
        module_.mvSetMailThreadStarter(fake_.Starter());
    }
    void TearDown() override {
        // Destroying a std::thread that is still joinable ends the whole test program. The join
        // waits for Run to return, so a case that calls StartRun must also end the run.
        if (runner_.joinable()) runner_.join();
    }

    // Runs the module on a thread of its own until its main mail thread is started.
    void StartRun(BOOL asService) {
        module_.mvSetIsService(asService);
        runner_ = std::thread([this] { module_.Run(); });
        // Waiting for the other thread to get going, not for a timer.
        for (int i = 0; i < 10000 && !module_.mhMailThread(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop above gives up after 10000 sleeps of 1 ms, at least ten seconds. A failure here
        // leaves only StartRun, not the case that called it.
        ASSERT_NE(module_.mhMailThread(), nullptr);
    }

    // Opens the log anew each time; a log that does not exist yet reads as empty text.
    static std::string EventLog() {
        std::stringstream text;
        text << std::ifstream(platform::EventLogPath()).rdbuf();
        return text.str();
    }

    // Members are destroyed in reverse order: fake_, which refers to module_, goes first, and the
    // machine root outlasts them both.
    testsupport::TempRoot root_;
    CServiceModule module_;
    FakeMailThread fake_{module_};
    std::thread runner_;
};

TEST_F(ServiceModuleTest, AStopEndsTheMailThreadAfterTheStopCallsRanLastQueuedFirst) {
    testing::internal::CaptureStdout();
    StartRun(FALSE);
    for (DWORD ignored : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE})
        module_.Handler(ignored);
    // A control code the module does not know; it accounts for the one "Bad service request" in
    // the output, while the three codes above leave no trace there.
    module_.Handler(200);

    std::string order;
    module_.mvQueueStopCall([&] { order += 'A'; });
    module_.mvQueueStopCall([&] { order += 'B'; });
    module_.Handler(SERVICE_CONTROL_STOP);
    EXPECT_EQ(order, "BA");
    // A wait of 0 only looks at the state, so the event must already be set when Handler returns.
    EXPECT_EQ(WaitForSingleObject(module_.mhStopEvent(), 0), WAIT_OBJECT_0);
    // The handler returns only once the main mail thread has ended.
    EXPECT_EQ(WaitForSingleObject(module_.mhMailThread(), 0), WAIT_OBJECT_0);
    runner_.join();

    module_.Handler(SERVICE_CONTROL_SHUTDOWN);  // nothing queued, nothing left to wait for
    EXPECT_EQ(order, "BA");
    EXPECT_EQ(fake_.Seen(), (std::vector<UINT>{QuitMainThreadMessage()}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service started\nBad service request\n");
}

TEST_F(ServiceModuleTest, AStopThatComesWhileTheMailThreadIsBeingMadeStillEndsTheRun) {
    testing::internal::CaptureStdout();
    MailThreadStarter start = fake_.Starter();
    // Run calls this starter on its own thread, so the stop arrives when there is no mail thread
    // to post to. The module has to remember it and post the quit message once the thread exists,
    // or Run would never return.
    module_.mvSetMailThreadStarter([&](DWORD* id) {
        // The stop comes after "Service started", before the thread's id is known.
        module_.Handler(SERVICE_CONTROL_STOP);
        return start(id);
    });
    module_.mvSetIsService(FALSE);
    module_.Run();
    EXPECT_EQ(fake_.Seen(), (std::vector<UINT>{QuitMainThreadMessage()}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service started\n");
}

TEST_F(ServiceModuleTest, APlainProcessEndsWhenItsLockCountFallsToZero) {
    StartRun(FALSE);
    EXPECT_EQ(module_.Lock(), 1);
    EXPECT_EQ(module_.Lock(), 2);
    EXPECT_EQ(module_.Unlock(), 1);
    // A marker sent while the count is still 1. Had the first Unlock sent the quit message, the
    // fake would have left its loop and never noted the marker.
    ASSERT_TRUE(PostThreadMessageW(module_.mdwMailThreadId(), WM_USER + 7, 0, 0));
    EXPECT_EQ(module_.Unlock(), 0);
    runner_.join();
    EXPECT_EQ(fake_.Seen(), (std::vector<UINT>{WM_USER + 7, QuitMainThreadMessage()}));
}

TEST_F(ServiceModuleTest, AsAServiceTheLockCountReachingZeroChangesNothing) {
    StartRun(TRUE);
    module_.Lock();
    EXPECT_EQ(module_.Unlock(), 0);
    // Here the marker follows the fall to zero: a quit message sent by Unlock would stand before
    // it in the list, or alone.
    ASSERT_TRUE(PostThreadMessageW(module_.mdwMailThreadId(), WM_USER + 7, 0, 0));
    module_.Handler(SERVICE_CONTROL_STOP);
    runner_.join();
    EXPECT_EQ(fake_.Seen(), (std::vector<UINT>{WM_USER + 7, QuitMainThreadMessage()}));
    EXPECT_NE(EventLog().find("\"text\":\"Service started\""), std::string::npos);
}

TEST_F(ServiceModuleTest, EventsOfAServiceGoWholeToTheEventLogUnderItsSource) {
    module_.mvSetIsService(TRUE);
    // Long enough to show that neither the formatting nor the log cuts the text.
    std::wstring longText(1000, L'y');
    module_.LogError(L"failed: %s", longText);
    // The 27 does not appear in the entry, whose id is 0.
    module_.LogEventTs(27, L"Service started");
    std::string log = EventLog();
    EXPECT_NE(log.find("\"source\":\"VELTRANO VLT Database Server\",\"type\":\"Error\",\"id\":0,\"text\":\"failed: " +
                       std::string(1000, 'y') + "\"}"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"type\":\"Information\",\"id\":0,\"text\":\"Service started\"}"), std::string::npos) << log;
}

TEST_F(ServiceModuleTest, AMainMailThreadThatCannotStartIsReportedAndEndsTheRun) {
    module_.mvSetMailThreadStarter([](DWORD*) -> HANDLE {
        // The last error belongs to the calling thread, and the starter runs on the thread of Run,
        // so the module can read the 8 and use it in both the message and the exit code.
        SetLastError(8);
        return nullptr;
    });
    module_.mvSetIsService(FALSE);
    testing::internal::CaptureStdout();
    module_.Run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service started\nCould not start main mail thread.\nError:8\n");
    EXPECT_EQ(module_.moStatus().dwWin32ExitCode, 8u);
}

TEST_F(ServiceModuleTest, WithoutAControlHandlerTheServiceMainDoesNotRun) {
    bool started = false;
    module_.mvSetMailThreadStarter([&](DWORD*) -> HANDLE {
        started = true;
        return nullptr;
    });
    module_.mvSetIsService(TRUE);
    wchar_t name[] = L"TesmiraDbServer";
    LPWSTR argv[] = {name, nullptr};
    // Called directly, with no service manager behind it, so the control handler cannot be
    // registered and ServiceMain must give up before it starts a thread.
    module_.ServiceMain(1, argv);
    EXPECT_FALSE(started);
    EXPECT_NE(EventLog().find("\"text\":\"Handler not installed\""), std::string::npos);
}

}  // namespace

namespace {

// A main mail thread held by a peer that never answers keeps no stop waiting past the stop
// handler's wait: the service then reports itself stopped and ends its process.
DWORD HeldMailThread(LPVOID release) {
    // Reads no messages, so the quit message goes unanswered until the test sets the event.
    WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
    return 0;
}

TEST(ServiceStopTest, AStopWhoseMailThreadIsHeldEndsTheServiceAfterTheStopWait) {
    testsupport::TempRoot root;
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    CServiceModule module;
    module.Init();
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    module.mvSetMailThreadStarter(
        [release](DWORD* id) { return CreateThread(nullptr, 0, HeldMailThread, release, CREATE_SUSPENDED, id); });
    std::atomic<bool> ended{false};
    // Takes the place of the step that would end the process, so the test can see that it was
    // reached and carry on.
    module.mvSetStopTimeoutExit([&ended] { ended = true; });
    module.mvSetIsService(FALSE);
    testing::internal::CaptureStdout();
    std::thread runner([&module] { module.Run(); });
    for (int i = 0; i < 10000 && !module.mhMailThread(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(module.mhMailThread(), nullptr);

    // Handler blocks until the stop wait is over, so it needs a thread of its own while this one
    // moves the clock.
    std::thread stopper([&module] { module.Handler(SERVICE_CONTROL_STOP); });
    // The clock may move only once Handler is in its timed wait; a wait begun after the advance
    // would never run out.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    EXPECT_FALSE(ended.load());
    clock.Advance(kMailThreadStopWait);
    stopper.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(module.moStatus().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(module.moStatus().dwWin32ExitCode, ERROR_TIMEOUT);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("did not end within 50 seconds"), std::string::npos);

    // Only the test goes on: it lets the thread and the run end.
    SetEvent(release);
    // The held thread posts no WM_QUIT when it ends, as the fake mail thread does, so the test
    // posts it to let Run return.
    PostThreadMessageW(module.mdwMainThreadId(), WM_QUIT, 0, 0);
    runner.join();
    CloseHandle(release);
}

}  // namespace
