/*
 * Bounds a cycle's deliveries by asking for a limit before each one and judging its outcome
 * afterwards. The outcome decides whether the receiver is left out and whether its failure is
 * worth a report. Skips and spent time belong to one cycle object, while the streaks are held by
 * reference and carry over to the next.
 */
#include "dbserver/broadcast/broadcast_cycle.h"

#include <utility>

#include "dbserver/service/service_module.h"
#include "foundation/socket/win_socket.h"
#include "platform/sync/system_time.h"
#include "platform/sync/wait.h"

namespace {

bool ServiceStopRequested() {
    HANDLE stop = g_Module.mhStopEvent();
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

// A delivery that ended this close to its limit was cut by it.
constexpr DWORD kLimitSlackMs = 20;

}  // namespace

BroadcastCycle::BroadcastCycle(BroadcastStreaks& streaks, const BroadcastTimings& timings,
                               std::function<bool()> stopRequested)
    : streaks_(streaks),
      timings_(timings),
      stopRequested_(stopRequested ? std::move(stopRequested) : std::function<bool()>(&ServiceStopRequested)),
      start_(GetTickCount()) {}

BroadcastCycle::~BroadcastCycle() {
    if (ranOut_ && !streaks_.outOfBudget) {
        g_Module.LogError(L"Broadcast events were left unsent: the event cycle's %u ms were spent first.",
                          timings_.cycleBudgetMs);
    }
    // Stored even when false, so a cycle within its budget ends the streak.
    streaks_.outOfBudget = ranOut_;
}

DWORD BroadcastCycle::mdwNextDeliveryLimit() {
    if (stopRequested_()) return 0;
    const DWORD spent = GetTickCount() - start_;
    if (spent >= timings_.cycleBudgetMs) {
        ranOut_ = true;
        return 0;
    }
    // With a budget of 20000 ms and 17000 spent, 3000 is left, which undercuts a delivery limit of
    // 5000.
    const DWORD left = timings_.cycleBudgetMs - spent;
    return left < timings_.deliveryLimitMs ? left : timings_.deliveryLimitMs;
}

bool BroadcastCycle::mbSkipped(const CString& server) const { return skipped_.count(server) != 0; }

bool BroadcastCycle::mbReportAfter(const CString& server, HRESULT hr, DWORD tookMs, DWORD limitMs) {
    if (SUCCEEDED(hr)) {
        streaks_.stalled.erase(server);
        return false;
    }
    // With a limit of 5000, a failure after 4980 ms counts as a stall, one after 4979 does not.
    const bool stalled = hr == WINSOCK_E_SEND_TIMEOUT || hr == WINSOCK_E_RECEIVE_TIMEOUT ||
                         (limitMs > 0 && tookMs + kLimitSlackMs >= limitMs);
    if (!stalled) return true;
    skipped_.insert(server);
    return streaks_.stalled.insert(server).second;
}
