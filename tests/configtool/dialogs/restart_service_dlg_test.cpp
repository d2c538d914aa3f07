// The restart dialog's phases and tick counts against a scripted service.
#include <gtest/gtest.h>

#include <functional>

#include "configtool/dialogs/resources.h"
#include "configtool/dialogs/restart_service_dlg.h"
#include "configtool/ui/memory_dialog_system.h"
#include "tests/support/temp_root.h"

namespace {

using namespace dlg;

// A service whose state after n status queries is state(n); it counts the requests.
class ScriptedService : public ServiceControl {
public:
    // By default both requests are accepted and each query reports stopped, whatever was asked. A
    // test overrides only the part its case is about.
    bool acceptsStop = true;
    bool acceptsStart = true;
    std::function<DWORD(int queries, int starts)> state = [](int, int) { return SERVICE_STOPPED; };
    int stops = 0, starts = 0, queries = 0;
    std::vector<int> startTicks;  // the query count at each start request

    bool mbStop() override {
        // The request is counted before the answer is given, so a refused stop shows up in the
        // count too.
        ++stops;
        return acceptsStop;
    }
    bool mbQueryState(DWORD& s) override {
        // The count goes up before the script is called, so a script sees the first query as 1,
        // not 0. The query itself never fails here.
        s = state(++queries, starts);
        return true;
    }
    bool mbStart() override {
        ++starts;
        // An entry of 5 means that the start was asked for after the fifth query and before the
        // sixth.
        startTicks.push_back(queries);
        return acceptsStart;
    }
};

struct Outcome {
    int ticks;  // timer ticks the dialog ran
    bool restarted;
    size_t messageBoxes;
};

Outcome RunRestart(ScriptedService& service, MemoryDialogSystem& system) {
    int ticks = 0;
    // The hook stands in for the timer, so the phases run without real waiting. It captures the
    // local count by reference, so the system must not tick again once this function has returned.
    system.waitForTick = [&](int period) {
        EXPECT_EQ(period, 300);
        ++ticks;
    };
    RestartServiceDlg dialog(system, service);
    EXPECT_EQ(dialog.miRun(nullptr), 0);
    EXPECT_TRUE(system.Last()->ended());
    return {ticks, dialog.restarted, system.messageBoxes.size()};
}

TEST(RestartServiceDlgTest, AServiceThatStopsAndStartsAtOnceShowsBothStepsAndEndsWhenRunning) {
    ScriptedService service;
    // The state hangs on the start request alone: tick 1 finds the service stopped and asks for
    // the start, which makes starts 1, so tick 2 finds it running.
    service.state = [](int, int starts) { return starts > 0 ? SERVICE_RUNNING : SERVICE_STOPPED; };
    MemoryDialogSystem system;
    Outcome outcome = RunRestart(service, system);
    EXPECT_EQ(outcome.ticks, 2);  // the first sees it stopped, the second running
    EXPECT_TRUE(outcome.restarted);
    EXPECT_EQ(outcome.messageBoxes, 0u);
    EXPECT_EQ(service.starts, 1);
    EXPECT_EQ(system.Last()->Template().caption, L"");
    // Comparing the whole log also shows that each text is set once and not again on later ticks.
    EXPECT_EQ(system.Last()->textLog(), (std::vector<std::pair<int, std::wstring>>{
                                            {IDC_INFO, L"Stopping mailservice..."},
                                            {IDC_INFO, L"Starting mailservice..."}}));
}

TEST(RestartServiceDlgTest, OnlyTheStoppedStateEndsTheStopPhase) {
    ScriptedService service;
    service.state = [](int queries, int starts) {
        if (starts > 0) return SERVICE_RUNNING;
        // Queries 1 to 4 report stop pending and query 5 reports stopped. With one query a tick,
        // the start request falls on tick 5 and tick 6 sees the service running.
        return queries < 5 ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
    };
    MemoryDialogSystem system;
    Outcome outcome = RunRestart(service, system);
    EXPECT_EQ(service.startTicks, std::vector<int>{5});
    EXPECT_EQ(outcome.ticks, 6);
    EXPECT_TRUE(outcome.restarted);
}

TEST(RestartServiceDlgTest, ARefusedStopEndsAtOnceAndStartsNothing) {
    ScriptedService service;
    // The default script would report stopped at the first query, so a dialog that went on polling
    // after the refusal would ask for a start. Zero ticks and zero starts rule that out.
    service.acceptsStop = false;
    MemoryDialogSystem system;
    Outcome outcome = RunRestart(service, system);
    EXPECT_EQ(outcome.ticks, 0);
    EXPECT_EQ(service.starts, 0);
    EXPECT_EQ(outcome.messageBoxes, 0u);
}

TEST(RestartServiceDlgTest, WithoutAServiceManagerTheDialogEndsAtOnce) {
    testsupport::TempRoot root;
    // This uses the real service control with a null manager handle, so RunRestart, which takes a
    // scripted service, does not fit. An empty timer list shows that the dialog leaves no timer
    // behind.
    ScmServiceControl service(nullptr, L"TesmiraDbServer");
    MemoryDialogSystem system;
    RestartServiceDlg dialog(system, service);
    dialog.miRun(nullptr);
    EXPECT_TRUE(system.Last()->ended());
    EXPECT_TRUE(system.Last()->timers().empty());
}

TEST(RestartServiceDlgTest, AServiceThatDoesNotStopIn201TicksIsNotStartedAndTheUserIsTold) {
    ScriptedService service;
    service.state = [](int, int) { return SERVICE_STOP_PENDING; };
    MemoryDialogSystem system;
    Outcome outcome = RunRestart(service, system);
    // The limit is counted in ticks, not in clock time: 201 ticks of 300 come to 60300.
    EXPECT_EQ(outcome.ticks, 201);
    EXPECT_EQ(service.starts, 0);
    EXPECT_FALSE(outcome.restarted);
    ASSERT_EQ(outcome.messageBoxes, 1u);
    EXPECT_EQ(system.messageBoxes[0].text, L"The mail service could not be restarted.");
}

TEST(RestartServiceDlgTest, AStartThatFailsIsAskedAgainFromThe41stTickAndGivenUpAtThe81st) {
    ScriptedService service;
    service.acceptsStart = false;
    MemoryDialogSystem system;
    Outcome outcome = RunRestart(service, system);
    // One tick to see it stopped, then 81 ticks of the start phase.
    EXPECT_EQ(outcome.ticks, 82);
    // The first request is made at query 1, in the tick that sees the service stopped. Tick t of
    // the start phase is query 1 + t, so the repeats run from query 42 to query 82: the last tick
    // still asks before the dialog gives up.
    std::vector<int> expected{1};
    for (int tick = 41; tick <= 81; ++tick) expected.push_back(1 + tick);
    EXPECT_EQ(service.startTicks, expected);
    EXPECT_FALSE(outcome.restarted);
    EXPECT_EQ(outcome.messageBoxes, 1u);
}

}  // namespace
