#pragma once
// BroadcastCycle: the budget of one event cycle's deliveries (see BroadcastBudget).
//
// - All deliveries of the cycle together start only within `cycleBudgetMs` of the cycle's
//   start, and each is cut at `deliveryLimitMs` or at what is left of the budget, whichever
//   comes first (Harker's tries, each waiting up to SendWaitTime and RecieveWaitTime, end
//   there too). So the cycle holds the main mail thread at most about cycleBudgetMs, whatever
//   MaxRetryCount and the two wait times are.
// - A stop request (the service stop event) lets no further delivery start.
// - A receiver whose delivery failed with a transfer time-out, or ran into its limit, has
//   stalled: it is left out for the rest of the cycle (the other servers and vaults go on),
//   and it is reported once per streak: until one of its deliveries succeeds, its stalls are
//   silent. The streaks live in the event job across cycles.
// - A cycle that ran out of budget with deliveries left writes one error event, once per
//   streak of such cycles.
#include <functional>
#include <set>

#include "dbserver/broadcast/broadcast_budget.h"

// The bounds of the event cycles; the defaults are the service's.
struct BroadcastTimings {
    static constexpr DWORD kCycleBudgetMs = 20000;
    static constexpr DWORD kDeliveryLimitMs = 5000;
    DWORD cycleBudgetMs = kCycleBudgetMs;
    DWORD deliveryLimitMs = kDeliveryLimitMs;
};

// What outlives one cycle: the receivers in a stall streak and whether the last cycle ran out.
struct BroadcastStreaks {
    std::set<CString> stalled;
    bool outOfBudget = false;
};

class BroadcastCycle final : public BroadcastBudget {
public:
    // Starts the cycle's budget now (GetTickCount). `stopRequested` null: the service stop
    // event.
    BroadcastCycle(BroadcastStreaks& streaks, const BroadcastTimings& timings, std::function<bool()> stopRequested);
    // Reports a cycle that ran out of budget (once per streak).
    ~BroadcastCycle() override;

    DWORD mdwNextDeliveryLimit() override;
    bool mbSkipped(const CString& server) const override;
    bool mbReportAfter(const CString& server, HRESULT hr, DWORD tookMs, DWORD limitMs) override;

private:
    BroadcastStreaks& streaks_;
    BroadcastTimings timings_;
    std::function<bool()> stopRequested_;
    DWORD start_;
    bool ranOut_ = false;
    std::set<CString> skipped_;
};
