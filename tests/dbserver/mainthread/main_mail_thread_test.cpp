/*
 * Checks how the main mail thread computes its waits, which jobs a cycle runs, how errors are
 * handled and how the thread shuts down. The first tests call the timer functions directly. The
 * scripted ones set the intervals, build the thread with Make, adjust the fakes through raw
 * pointers and run muiMainThreadProc on the test's own thread, then compare the journal with the
 * lines they expect. Such a run ends by itself, because the fake waits send the quit message once
 * their script is used up. The last test uses the platform's waits instead, with a second thread
 * and a fake clock.
 */
#include "dbserver/mainthread/main_mail_thread.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dbserver/mainthread/mail_thread_start.h"
#include "dbserver/mainthread/next_timeout.h"
#include "dbserver/trace/trace_log.h"
#include "foundation/util/com_errors.h"
#include "platform/sync/clock.h"
#include "platform/sync/message_queue.h"
#include "platform/sync/thread.h"
#include "tests/dbserver/mainthread/fakes.h"
#include "tests/support/temp_root.h"

namespace {

using fakes::Step;

// One row: the three countdowns going in, the flags and the wait that must come out, and the
// countdowns afterwards.
struct NextTimeoutCase {
    int32_t e, n, v;
    bool eventDue, notificationDue, vaultDue;
    int32_t wait, eAfter, nAfter, vAfter;
};

// The wait is the smallest countdown. Those equal to it fall due and keep their value, and the
// others lose the time waited: 3, 5, 7 gives a wait of 3, leaves E at 3 and reduces N to 2 and V
// to 4.
TEST(NextTimeout, TheSmallestCountdownsFallDueAndTheOthersAreReduced) {
    const NextTimeoutCase cases[] = {
        {3, 5, 7, true, false, false, 3, 3, 2, 4},   // E smallest alone
        {5, 3, 7, false, true, false, 3, 2, 3, 4},   // N smallest alone
        {5, 7, 3, false, false, true, 3, 2, 4, 3},   // V smallest alone
        {3, 3, 7, true, true, false, 3, 3, 3, 4},    // E = N, smaller than V
        {4, 4, 4, true, true, true, 4, 4, 4, 4},     // E = N = V
        {7, 3, 3, false, true, true, 3, 4, 3, 3},    // N = V, smaller than E
        {3, 7, 3, true, false, true, 3, 3, 4, 3},    // E = V, smaller than N
    };
    for (const auto& c : cases) {
        int32_t wait = 0, e = c.e, n = c.n, v = c.v;
        // N's flag starts as true so that the rows in which N is not due show that the function
        // clears an old flag and does not merely set new ones.
        bool eventDue = false, notificationDue = true, vaultDue = false;
        NextTimeout(wait, e, n, v, eventDue, notificationDue, vaultDue);
        SCOPED_TRACE(std::to_string(c.e) + "," + std::to_string(c.n) + "," + std::to_string(c.v));
        EXPECT_EQ(wait, c.wait);
        EXPECT_EQ((std::array{eventDue, notificationDue, vaultDue}), (std::array{c.eventDue, c.notificationDue, c.vaultDue}));
        EXPECT_EQ((std::array{e, n, v}), (std::array{c.eAfter, c.nAfter, c.vAfter}));
    }
}

// Zero seconds is raised to one. At the top, 2147483 seconds is the last whole second whose
// milliseconds fit in a signed 32-bit number (maximum 2147483647); 2147484 would give 2147484000,
// so it is cut back.
TEST(NextTimeout, IntervalsAreClampedSoTheirMillisecondsFit) {
    const std::pair<uint32_t, int32_t> cases[] = {
        {0, 1000}, {1, 1000}, {60, 60000}, {2147483, 2147483000}, {2147484, 2147483000}, {0xFFFFFFFF, 2147483000}};
    for (auto [seconds, ms] : cases) EXPECT_EQ(IntervalMilliseconds(seconds), ms) << seconds;
}

// Builds the thread over the fakes and keeps raw pointers to those a test wants to adjust. Make
// has to run before any pointer but settings_ is used. muiMainThreadProc destroys the connection,
// the jobs and the workers before it returns, so those pointers must not be followed afterwards;
// waits_ stays usable until the thread object goes.
class MailThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        own_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Made ahead of Make so that a test can change the settings first. Make moves the owner
        // into the parts, but the object stays where it is and settings_ remains valid.
        settingsStore_ = std::make_unique<fakes::Settings>(journal_);
        settings_ = settingsStore_.get();
        settings_->current.Server = L"SQL1";
        settings_->current.User = L"svc";
        settings_->current.Password = L"pw-old";
    }

    // Makes the thread over the fakes with the wait script; the workers are left out on request.
    void Make(std::deque<Step> script, bool workers = true) {
        MailThreadParts parts;
        parts.host = std::make_unique<fakes::Host>(journal_, own_);
        auto waits = std::make_unique<fakes::Waits>(journal_, std::move(script));
        // The raw pointer is taken before the move, which leaves the local owner empty. The same
        // goes for the connection, the jobs and the workers below.
        waits_ = waits.get();
        parts.waits = std::move(waits);
        parts.settings = std::move(settingsStore_);
        parts.strings = std::make_unique<fakes::Strings>(journal_);
        auto connection = std::make_unique<fakes::Connection>(journal_);
        connection_ = connection.get();
        parts.connection = std::move(connection);
        parts.roster = std::make_unique<fakes::Roster>(journal_);
        parts.archiveServers = std::make_unique<fakes::ArchiveServers>(journal_);
        auto jobs = std::make_unique<fakes::MailJobs>(journal_);
        jobs_ = jobs.get();
        parts.mailJobs = std::move(jobs);
        parts.broadcastEvents = std::make_unique<fakes::BroadcastEvents>(journal_);
        // Without workers the thread has only its own handle to wait on, so the quit message alone
        // is enough to end the run.
        if (workers) {
            auto cardList = std::make_unique<fakes::Worker>(journal_, "cardlist");
            cardList_ = cardList.get();
            parts.cardListWorker = std::move(cardList);
            auto erp = std::make_unique<fakes::Worker>(journal_, "erp");
            erp_ = erp.get();
            parts.erpWorker = std::move(erp);
        }
        thread_ = std::make_unique<MainMailThread>(std::move(parts));
    }

    static std::deque<Step> Timeouts(int count) { return std::deque<Step>(count, Step{Step::Timeout}); }

    // All three are in seconds. The order is notification, events, vaults, while the NextTimeout
    // rows go events, notification, vaults.
    void Intervals(DWORD notification, DWORD events, DWORD vaults) {
        settings_->current.PollInterval = notification;
        settings_->current.EventPollInterval = events;
        settings_->current.CheckVaultsInterval = vaults;
    }

    // Per cycle, the jobs it ran: V (archive-server check), N (notification), E (events).
    std::vector<std::string> JobsPerCycle() const {
        std::vector<std::string> cycles;
        for (const auto& line : journal_.Lines()) {
            // A connection check opens a new entry, as it comes once per cycle and ahead of the
            // jobs. The branches below rely on that, because back() on an empty list is undefined.
            // A cycle that runs none of the three jobs leaves an empty string.
            if (line.rfind("verify", 0) == 0) cycles.emplace_back();
            else if (line == "check archive servers") cycles.back() += 'V';
            else if (line == "notification job") cycles.back() += 'N';
            else if (line.rfind("broadcast events", 0) == 0) cycles.back() += 'E';
        }
        return cycles;
    }

    // From the first line equal to `first` to the end; the result is empty when there is no such
    // line.
    std::vector<std::string> LinesFrom(const std::string& first) const {
        auto lines = journal_.Lines();
        auto it = std::find(lines.begin(), lines.end(), first);
        return std::vector<std::string>(it, lines.end());
    }

    testsupport::TempRoot root_;
    fakes::Journal journal_;
    HANDLE own_ = nullptr;
    std::unique_ptr<fakes::Settings> settingsStore_;
    fakes::Settings* settings_ = nullptr;
    fakes::Waits* waits_ = nullptr;
    fakes::Connection* connection_ = nullptr;
    fakes::MailJobs* jobs_ = nullptr;
    fakes::Worker* cardList_ = nullptr;
    fakes::Worker* erp_ = nullptr;
    // Declared last, so it is destroyed first, while the journal that the remaining fakes write to
    // on destruction still exists.
    std::unique_ptr<MainMailThread> thread_;
};

TEST_F(MailThreadTest, DefaultIntervalsRunEverythingFirstThenEventsAndChecksEveryTenSeconds) {
    Intervals(60, 10, 10);
    Make(Timeouts(7), false);
    // One handle, the thread's own, as there are no workers.
    EXPECT_EQ(thread_->muiMainThreadProc(), 1u);
    // Only the scripted waits are compared; the run adds at least one more, in which the quit
    // message arrives.
    std::vector<DWORD> firstWaits(waits_->timeouts.begin(), waits_->timeouts.begin() + 7);
    // The first wait is one second whatever the intervals are, and everything is due after it. The
    // 60-second notification is then due again after six waits of 10 seconds, in the seventh
    // cycle.
    EXPECT_EQ(firstWaits, (std::vector<DWORD>{1000, 10000, 10000, 10000, 10000, 10000, 10000}));
    EXPECT_EQ(JobsPerCycle(), (std::vector<std::string>{"VNE", "VE", "VE", "VE", "VE", "VE", "VNE"}));
}

TEST_F(MailThreadTest, NotificationsOfFortyFiveSecondsFallBetweenTheTenSecondTimers) {
    Intervals(45, 10, 10);
    Make(Timeouts(7), false);
    thread_->muiMainThreadProc();
    std::vector<DWORD> firstWaits(waits_->timeouts.begin(), waits_->timeouts.begin() + 7);
    // After the first cycle, four waits of 10 seconds make 40, so notifications are 5 seconds away
    // and run alone. Another 5 seconds bring the events and the check to their 50-second mark.
    EXPECT_EQ(firstWaits, (std::vector<DWORD>{1000, 10000, 10000, 10000, 10000, 5000, 5000}));
    EXPECT_EQ(JobsPerCycle(), (std::vector<std::string>{"VNE", "VE", "VE", "VE", "VE", "N", "VE"}));
}

TEST_F(MailThreadTest, AnotherMessageWakesTheThreadWithoutACycleAndTheWaitStaysWhole) {
    Intervals(45, 10, 10);
    Make({Step{Step::Timeout}, Step{Step::Input, {0x1234}}, Step{Step::Timeout}}, false);
    thread_->muiMainThreadProc();
    std::vector<DWORD> firstWaits(waits_->timeouts.begin(), waits_->timeouts.begin() + 3);
    // The message cuts the second wait short, but the time already spent is not taken off: the
    // third wait is the full 10 seconds again.
    EXPECT_EQ(firstWaits, (std::vector<DWORD>{1000, 10000, 10000}));
    EXPECT_EQ(JobsPerCycle().size(), 2u);
}

TEST_F(MailThreadTest, AfterTheQuitMessageTheThreadCyclesUntilEveryWorkerHasEnded) {
    Intervals(1, 1, 1);
    // Both workers end at index 1. When the first is removed, the other moves down from index 2 to
    // its place, behind the thread's own handle at index 0.
    Make({Step{Step::Timeout}, Step{Step::Input, {fakes::kQuit}}, Step{Step::Timeout}, Step{Step::Timeout},
          Step{Step::WorkerEnded, {}, 1}, Step{Step::Timeout}, Step{Step::WorkerEnded, {}, 1}});
    // The thread's own handle and two workers. The result is the number of handles at the start,
    // not at the end, when both workers are gone.
    EXPECT_EQ(thread_->muiMainThreadProc(), 3u);
    EXPECT_EQ(JobsPerCycle().size(), 4u);  // one before the quit, three after it
    // The stop is reported before the parts are destroyed, and the workers go before the jobs, the
    // connection and the roster.
    EXPECT_EQ(LinesFrom("empty holder"),
              (std::vector<std::string>{"empty holder", "quit service main thread", "close connection",
                                        "report stopped", "destroy erp", "destroy cardlist",
                                        "destroy broadcast events", "destroy mail jobs", "destroy archive servers",
                                        "destroy connection", "destroy roster", "destroy strings"}));
    EXPECT_TRUE(journal_.Has("event: Main thread received quit message"));
    // Settings and host outlive the thread procedure and go only with the thread object, the host
    // last.
    thread_.reset();
    auto lines = journal_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"destroy settings", "destroy host"}));
}

TEST_F(MailThreadTest, AChangedPasswordClosesTheConnectionOneCycleLate) {
    settings_->beforeRead = [](int read, MailSettings& s) {
        // Read 1 is the thread's start, 2 and 3 the first cycle: the change is written
        // before the second cycle reads.
        if (read == 4) s.Password = L"pw-new";
    };
    Intervals(1, 1, 1);
    Make(Timeouts(3), false);
    thread_->muiMainThreadProc();
    auto lines = journal_.Lines();
    std::vector<std::string> seen;
    for (const auto& line : lines)
        if (line.rfind("verify", 0) == 0 || line == "close connection") seen.push_back(line);
    // The second cycle already checks with the new password; the close follows that check, and the
    // third cycle checks again. The last close is not caused by the change: it belongs to the
    // shutdown.
    EXPECT_EQ(seen, (std::vector<std::string>{"verify SQL1 svc pw-old", "verify SQL1 svc pw-new", "close connection",
                                              "verify SQL1 svc pw-new", "close connection"}));
}

TEST_F(MailThreadTest, TheCycleRunsItsJobsInOrderAndHandsTheWorkersTheRunnableDatabases) {
    settings_->current.Log = 1;
    // A text that occurs nowhere else, so that a search of the trace file for it means something.
    settings_->current.Password = L"Secr3t!";
    settings_->current.Language = L"DE";
    settings_->beforeRead = [](int read, MailSettings& s) {
        if (read == 2) s.Language = L"FR";  // the start's language is the one loaded
    };
    // The flag gives the broadcast line its "logged" ending. The other three values differ from
    // the defaults and from each other, so a mix-up would show in the "NumTrials" line of the
    // trace.
    settings_->notif[0] = 1;
    settings_->notif[1] = 7;
    settings_->notif[2] = 30;
    settings_->notif[3] = 40;
    Intervals(1, 1, 1);
    Make(Timeouts(2));
    jobs_->deadlineDue = true;
    thread_->muiMainThreadProc();

    auto lines = journal_.Lines();
    std::vector<std::string> firstCycle;
    bool in = false;
    for (const auto& line : lines) {
        // The wait before the first cycle is also in the journal, so a wait line ends the section
        // only once the section has begun.
        if (line.rfind("wait", 0) == 0 && in) break;
        if (line.rfind("load strings", 0) == 0) in = true;
        if (in) firstCycle.push_back(line);
    }
    // No status deadline job is listed because its due flag stays false, although the trace below
    // has its "Calling" and "DONE" lines all the same. The workers get their databases after the
    // mail jobs and before the broadcast events.
    EXPECT_EQ(firstCycle, (std::vector<std::string>{"load strings DE", "verify SQL1 svc Secr3t!", "refresh roster",
                                                    "check archive servers", "notification job", "deadline job",
                                                    "hand over cardlist first SQL1 svc VaultA VaultB",
                                                    "hand over erp first SQL1 svc VaultA VaultB",
                                                    "broadcast events logged"}));
    // Only the first hand-over to a worker is marked "first"; the second cycle's is "next".
    EXPECT_TRUE(journal_.Has("hand over cardlist next SQL1 svc VaultA VaultB"));
    EXPECT_TRUE(journal_.Has("hand over erp next SQL1 svc VaultA VaultB"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "load strings DE"), 1);
    EXPECT_TRUE(journal_.Has("attach SQL1"));

    // Closed before it is read back, so that the file is complete.
    CloseTraceLog();
    std::stringstream trace;
    trace << std::ifstream(dbserver::TraceLogPath()).rdbuf();
    std::string text = trace.str();
    // The fake connection writes the password to the journal, but the trace file must not contain
    // it.
    EXPECT_EQ(text.find("Secr3t!"), std::string::npos);
    // The first cycle's lines, without their time prefix, in order.
    std::vector<std::string> expected = {
        "Reading settings", "Calling notification proc in all db's", "DONE Calling notification proc in all db's",
        "Calling deadline proc in all db's", "DONE Calling deadline proc in all db's",
        "Calling status deadline proc in all db's", "DONE Calling status deadline proc in all db's",
        "Calling broadcast event proc in all db's", "NumTrials=7, Wait Send=30, Wait Recieve=40",
        "DONE Calling broadcast event proc in all db's", "Starting wait", "Woke up", "Wait timeout",
        "Reading settings"};
    size_t at = 0;
    for (const auto& line : expected) {
        // The leading ": " is the end of the time prefix and the line break closes the line, so
        // "Calling ..." cannot match inside "DONE Calling ...". Each search starts behind the last
        // hit, which checks the order but allows other lines in between. The second "Reading
        // settings" is therefore the next cycle's.
        size_t found = text.find(": " + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found + 1;
    }
    EXPECT_NE(text.find(": Got message\n"), std::string::npos);
    EXPECT_NE(text.find(": Mainthreadproc terminating\n"), std::string::npos);
    EXPECT_EQ(text.rfind("**** Opened ****\n", 0), 0u);
}

TEST_F(MailThreadTest, AFailedConnectionCheckSkipsTheJobs) {
    Make(Timeouts(2));
    // Set after Make, which creates the connection, and before the run.
    connection_->connects = false;
    thread_->muiMainThreadProc();
    // Two cycles took place, as two checks were made, but neither ran a job.
    EXPECT_EQ(JobsPerCycle(), (std::vector<std::string>{"", ""}));
    EXPECT_FALSE(journal_.Has("refresh roster"));
    for (const auto& line : journal_.Lines()) EXPECT_EQ(line.rfind("hand over", 0), std::string::npos);
}

TEST_F(MailThreadTest, AComErrorEndsTheCycleWithAnErrorEventAndTheLoopGoesOn) {
    Intervals(1, 1, 1);
    Make(Timeouts(2));
    // The fake throws a copy of this each time, so both cycles fail and two error events are
    // expected below.
    jobs_->failWith = std::make_unique<_com_error>(E_FAIL, CreateErrorInfoWithDescription(L"disk gone"));
    thread_->muiMainThreadProc();
    auto lines = journal_.Lines();
    auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error:", 0) == 0; });
    ASSERT_NE(error, lines.end());
    // Only the start is compared, so the event may carry more text after the description.
    EXPECT_EQ(error->rfind("error: Tesmira Database Server failed:\ndisk gone\n", 0), 0u) << *error;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error:", 0) == 0; }), 2);
    // The rest of the failing cycle is dropped.
    EXPECT_EQ(JobsPerCycle(), (std::vector<std::string>{"VN", "VN"}));
}

// The socket layer throws its errors by pointer: the cycle's edge catches them too, and every
// cycle's jobs end with it, a failed one too.
TEST_F(MailThreadTest, ASocketErrorThrownByPointerEndsTheCycleWithAnErrorEventAndTheLoopGoesOn) {
    Intervals(1, 1, 1);
    Make(Timeouts(2));
    jobs_->socketFailure = true;
    thread_->muiMainThreadProc();
    auto lines = journal_.Lines();
    // One event for each of the two cycles shows that the loop went on after the first failure.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("error: Tesmira Database Server failed:\nSocket gone", 0) == 0; }),
              2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cycle still open"), 0);
}

TEST_F(MailThreadTest, AWaitThatKeepsFailingIsReportedOncePerStreakAndRetriedAfterAPause) {
    Make({Step{Step::Failed}, Step{Step::Failed}, Step{Step::Timeout}, Step{Step::Failed}}, false);
    thread_->muiMainThreadProc();
    auto lines = journal_.Lines();
    // The first two failures are one streak and give one report. The time-out ends it, so the
    // third failure is reported again: 2 reports, but 3 pauses, one for each failure.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "error: Main thread MsgWaitForMultipleObjects Failed!"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sleep 1000"), 3);
}

TEST_F(MailThreadTest, AWorkerThatCannotStartIsReportedAndDropped) {
    Make(Timeouts(1));
    cardList_->startFails = true;
    // The thread's own handle and the erp worker; the cardlist worker that failed to start does
    // not count.
    EXPECT_EQ(thread_->muiMainThreadProc(), 2u);
    auto lines = journal_.Lines();
    EXPECT_TRUE(journal_.Has("error: Could not start cardlist thread.\nError:8"));
    auto destroyed = std::find(lines.begin(), lines.end(), "destroy cardlist");
    auto firstWait = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("wait", 0) == 0; });
    // The worker is dropped while the thread is starting up, before it waits for the first time.
    EXPECT_LT(destroyed, firstWait);
    EXPECT_TRUE(journal_.Has("hand over erp first SQL1 svc VaultA VaultB"));
}

TEST_F(MailThreadTest, NoMoreThanSixtyThreeHandlesAreWaitedOn) {
    // The thread procedure is not run here, so the script stays unused; the test calls the handle
    // methods itself.
    Make({}, false);
    fakes::Worker worker(journal_, "extra");
    thread_->mvAddOwnHandle();
    // The thread's own handle and 62 workers make 63, the most that MsgWaitForMultipleObjects
    // takes: MAXIMUM_WAIT_OBJECTS is 64 and one place is kept for the message input. One fake
    // worker is enough, as each start makes a new handle.
    for (int i = 1; i < 63; ++i) ASSERT_TRUE(thread_->mbAddErpExpImpThread(worker));
    // Both kinds of worker share the one limit: the erp handles have used up the room for a
    // cardlist worker.
    EXPECT_FALSE(thread_->mbAddCardListThread(worker));
    EXPECT_TRUE(journal_.Has(
        "error: Maximum number of threads exceeded (bool __cdecl MainMailThread::mbAddCardListThread(class "
        "boost::intrusive_ptr<class CardListUpdater>))"));
    // The refused worker has left the count as it was.
    EXPECT_EQ(thread_->mdwCount(), 63u);
    thread_->mvRemoveHandle(5);
    EXPECT_EQ(thread_->mdwCount(), 62u);
    while (thread_->mdwCount() > 1) thread_->mvRemoveHandle(1);
}

// The real waits on the platform's clock: no test sleeps for the timers.
struct RealWorker final : IMailWorker {
    explicit RealWorker(HANDLE stop) : stop(stop) {}
    // Starts a real thread that does nothing but wait for the stop event, so the test decides when
    // the worker ends. The worker does not own the event.
    HANDLE mpoStartThread() override {
        return CreateThread(nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(event, INFINITE); },
                            stop, 0, nullptr);
    }
    void mvHandOver(bool, const WorkerHandOver&) override {}
    HANDLE stop;
};

TEST_F(MailThreadTest, WithTheRealWaitsTheThreadOutlivesTheQuitUntilItsWorkersEnd) {
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    // Manual-reset, so that a single SetEvent releases both workers; an auto-reset event would let
    // only one through.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    MailThreadParts parts;
    parts.host = std::make_unique<fakes::Host>(journal_, own_);
    parts.waits = MakePlatformWaits();
    Intervals(1, 1, 1);
    parts.settings = std::move(settingsStore_);
    parts.strings = std::make_unique<fakes::Strings>(journal_);
    parts.connection = std::make_unique<fakes::Connection>(journal_);
    parts.roster = std::make_unique<fakes::Roster>(journal_);
    parts.archiveServers = std::make_unique<fakes::ArchiveServers>(journal_);
    parts.mailJobs = std::make_unique<fakes::MailJobs>(journal_);
    parts.broadcastEvents = std::make_unique<fakes::BroadcastEvents>(journal_);
    parts.cardListWorker = std::make_unique<RealWorker>(stop);
    parts.erpWorker = std::make_unique<RealWorker>(stop);
    auto* mailThread = new MainMailThread(std::move(parts));
    DWORD threadId = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* t = static_cast<MainMailThread*>(context);
            // The result is saved before the object is deleted and becomes the exit code of the
            // thread. Deleting here, after the procedure has returned, means that the test must
            // not touch mailThread once the thread runs.
            DWORD result = t->muiMainThreadProc();
            delete t;
            return result;
        },
        mailThread, 0, &threadId);
    ASSERT_NE(thread, nullptr);

    // Counts connection checks, of which each cycle makes one.
    auto verifies = [&] {
        auto lines = journal_.Lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("verify", 0) == 0; });
    };
    // Moving the clock before the mail thread is in its wait would not end that wait. The workers
    // wait without a time limit, so the one timed waiter is the mail thread.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.Advance(1000);  // the first time-out
    // The thread waits again only after its cycle is over, so the count read next cannot change
    // under the test.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    EXPECT_EQ(verifies(), 1);

    // PostThreadMessageW fails for a thread that has no message queue; by now the mail thread is
    // waiting for messages.
    ASSERT_TRUE(PostThreadMessageW(threadId, fakes::kQuit, 0, 0));
    // Waiting for the other thread to take the message, not for a timer.
    for (int i = 0; i < 10000 && !journal_.Has("event: Main thread received quit message"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above also ends when it has run out of rounds, so the event is checked once more.
    ASSERT_TRUE(journal_.Has("event: Main thread received quit message"));
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.Advance(1000);  // the workers still run: another cycle
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    EXPECT_EQ(verifies(), 2);
    // The quit message alone does not stop the thread while its workers are running.
    EXPECT_FALSE(journal_.Has("report stopped"));

    SetEvent(stop);
    // Once the thread has ended, the journal is complete and the exit code can be read.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(journal_.Has("report stopped"));
    DWORD result = 0;
    GetExitCodeThread(thread, &result);
    // The same count as in the scripted run: the thread's own handle and two workers.
    EXPECT_EQ(result, 3u);
    CloseHandle(thread);
    CloseHandle(stop);
}

}  // namespace
