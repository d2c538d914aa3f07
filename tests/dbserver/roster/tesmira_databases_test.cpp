/*
 * Checks which databases a TesmiraDatabases roster tests on a refresh and which ones it hands to a
 * job. Each case passes Refresh the listed names with canned results and compares the names that
 * were tested, then uses Run or the roster's own entries to see what came of it. The roster
 * carries its state from one refresh to the next, so the order of calls within a case matters.
 * Retry and pause settings are written to the registry, and a fake clock drives the pauses.
 */
#include "dbserver/roster/tesmira_databases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dbserver/service/service_module.h"
#include "dbserver/trace/trace_log.h"
#include "foundation/registry/registry.h"
#include "platform/sync/clock.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/support/temp_root.h"

namespace {

using Names = std::vector<std::wstring>;
using Result = TesmiraDatabases::TestResult;

// Just one flag is set in each result. Only kSupported makes a database runnable; after either of
// the others it is kept from the jobs and tested again on the next refresh.
constexpr Result kSupported{true, false, false};
constexpr Result kRefused{false, true, false};
constexpr Result kBroken{false, false, true};

// A failed ASSERT returns from this helper only, so the calling case goes on without the setting.
void SetMailServiceValue(const wchar_t* name, DWORD value) {
    Registry key;
    ASSERT_TRUE(key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_ALL_ACCESS, 1));
    ASSERT_EQ(RegSetValueExW(key.key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
}

class RosterTest : public testing::Test {
protected:
    // The temp root is a member, so it is already in place when Init runs.
    void SetUp() override { g_Module.Init(); }

    // One refresh over `listed`, answering each test from `results`; the names tested.
    Names Refresh(TesmiraDatabases& roster, const Names& listed, const std::map<std::wstring, Result>& results) {
        std::vector<CString> names(listed.begin(), listed.end());
        Names tested;
        roster.mvRefresh(names, [&](const CString& name) {
            tested.emplace_back(name.GetString());
            // at() throws for a name without a result, so a case that passes an empty map also
            // proves that no database was tested.
            return results.at(name.GetString());
        });
        return tested;
    }

    // The names the runner calls, each job returning `ok` for its name.
    static Names Run(TesmiraDatabases& roster, const std::map<std::wstring, bool>& ok = {}) {
        Names called;
        roster.mvForEachDb([&](const wchar_t* name) {
            called.emplace_back(name);
            auto it = ok.find(name);
            // Names missing from `ok` count as successful, so a case lists only the jobs that
            // should fail.
            return it == ok.end() || it->second;
        });
        return called;
    }

    testsupport::TempRoot root_;
};

TEST_F(RosterTest, RefreshTestsOnlyNewRefusedAndFailedDatabases) {
    TesmiraDatabases roster;
    const std::map<std::wstring, Result> results = {
        {L"good", kSupported}, {L"old", kRefused}, {L"broken", kBroken}, {L"Good", kSupported}};
    struct Step {
        Names listed;
        Names tested;
        Names runnable;
    };
    // Names differing only in case are separate entries, and L"Good" runs before L"good" because
    // capitals sort first. After the empty list the roster has forgotten L"good", so the last step
    // tests it again.
    const Step steps[] = {
        {{L"good", L"old", L"broken", L"Good"}, {L"good", L"old", L"broken", L"Good"}, {L"Good", L"good"}},
        {{L"good", L"old", L"broken", L"Good"}, {L"old", L"broken"}, {L"Good", L"good"}},
        // A database the master no longer lists leaves the roster.
        {{L"old", L"broken", L"good"}, {L"old", L"broken"}, {L"good"}},
        {{}, {}, {}},
        {{L"good"}, {L"good"}, {L"good"}},
    };
    int i = 0;
    // The steps share one roster; each expectation depends on the steps before it.
    for (const Step& step : steps) {
        SCOPED_TRACE(++i);
        EXPECT_EQ(Refresh(roster, step.listed, results), step.tested);
        EXPECT_EQ(Run(roster), step.runnable);
    }
}

TEST_F(RosterTest, ADatabaseWhoseTestsKeepFailingSitsOutOneRefreshAfterRetryCountTries) {
    SetMailServiceValue(L"RetryCount", 3);
    TesmiraDatabases roster;
    ASSERT_EQ(roster.miRetryCount(), 3);
    const std::map<std::wstring, Result> broken = {{L"db", kBroken}};
    // The third failure reaches the limit, but the entry stays and nothing is logged until the
    // next refresh.
    for (int refresh = 1; refresh <= 3; ++refresh) {
        EXPECT_EQ(Refresh(roster, {L"db"}, broken), Names({L"db"})) << refresh;
        EXPECT_EQ(roster.moRoster().at(L"db").testFailures, refresh);
    }
    EXPECT_TRUE(vaultfixture::EventTexts("Information").empty());
    // With 3 of 3 tries used, the fourth refresh tests nothing, drops the entry and logs the
    // event.
    EXPECT_EQ(Refresh(roster, {L"db"}, broken), Names());
    EXPECT_TRUE(roster.moRoster().empty());
    EXPECT_EQ(vaultfixture::EventTexts("Information"),
              Names({L"Error experienced in connection with database 'db'.\nTried 3/3 times.\n"}));
    // Tested again from the start; a test that passes clears the count.
    EXPECT_EQ(Refresh(roster, {L"db"}, broken), Names({L"db"}));
    EXPECT_EQ(roster.moRoster().at(L"db").testFailures, 1);
    EXPECT_EQ(Refresh(roster, {L"db"}, {{L"db", kSupported}}), Names({L"db"}));
    EXPECT_EQ(roster.moRoster().at(L"db").testFailures, 0);
    EXPECT_EQ(Refresh(roster, {L"db"}, {}), Names());
}

TEST_F(RosterTest, RetryCountFallsBackToFiveWhenMissingOrZero) {
    EXPECT_EQ(ReadRetryCount(), 5);
    SetMailServiceValue(L"RetryCount", 0);
    EXPECT_EQ(ReadRetryCount(), 5);
    SetMailServiceValue(L"RetryCount", 7);
    EXPECT_EQ(ReadRetryCount(), 7);
}

TEST_F(RosterTest, AFailedJobPausesItsDatabaseForDbPauseMinutesOfTheMonotonicClock) {
    // The clock is declared before the scope that installs it, so it outlives that scope.
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    TesmiraDatabases roster;
    Refresh(roster, {L"a", L"b"}, {{L"a", kSupported}, {L"b", kSupported}});

    // The failure of L"a" does not end the pass: L"b" is still called.
    EXPECT_EQ(Run(roster, {{L"a", false}}), Names({L"a", L"b"}));
    EXPECT_EQ(vaultfixture::EventTexts("Information"),
              Names({L"Error experienced in connection with database 'a'.\nWill try again in 5 minutes.\n"}));
    // Every later job skips it, also in the same cycle, and a refresh keeps its pause.
    EXPECT_EQ(Run(roster), Names({L"b"}));
    EXPECT_EQ(Refresh(roster, {L"a", L"b"}, {}), Names());
    // A wall clock set back a year changes nothing.
    clock.SetWallTime(platform::FakeClock::kDefaultWallTime - 365ull * 24 * 3600 * 10000000);
    // This is 299999 ms, one short of the five-minute pause; the single millisecond added below
    // reaches 300000 and ends it.
    clock.Advance(5 * 60 * 1000 - 1);
    EXPECT_EQ(Run(roster), Names({L"b"}));
    clock.Advance(1);
    EXPECT_EQ(Run(roster), Names({L"a", L"b"}));
    EXPECT_FALSE(roster.moRoster().at(L"a").failed);

    // A DbPause changed during a pause applies at once.
    EXPECT_EQ(Run(roster, {{L"b", false}}), Names({L"a", L"b"}));
    // One minute into the default five L"b" is still paused. With DbPause at 1 it runs without the
    // clock moving, so the end of a pause is worked out on each run and not fixed at the failure.
    clock.Advance(60 * 1000);
    EXPECT_EQ(Run(roster), Names({L"a"}));
    SetMailServiceValue(L"DbPause", 1);
    EXPECT_EQ(Run(roster), Names({L"a", L"b"}));
}

TEST_F(RosterTest, TheTraceListsTheRosterInOrder) {
    SetTraceOn(true);
    OpenTraceLog();
    TesmiraDatabases roster;
    Refresh(roster, {L"beta", L"Alpha", L"gamma"}, {{L"beta", kSupported}, {L"Alpha", kRefused}, {L"gamma", kSupported}});
    std::vector<std::wstring> names;
    roster.mvForEachDb([&names](const wchar_t* name) { return CollectDbName(&names, name); });
    // L"Alpha" was refused, so the jobs skip it, while the trace below still lists it, by name
    // alone and sorted first.
    EXPECT_EQ(names, Names({L"beta", L"gamma"}));
    EXPECT_EQ(vaultfixture::TraceLines(),
              Names({L"**** Opened ****", L"***** databases *****", L"'Alpha'",
                     L"'beta' vault is supported by the VELTRANO VLT 34.0 Database Server Service",
                     L"'gamma' vault is supported by the VELTRANO VLT 34.0 Database Server Service",
                     L"***** databases *****"}));
}

}  // namespace
