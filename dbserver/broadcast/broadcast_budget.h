#pragma once
// What bounds one cycle's broadcast deliveries on the main mail thread: the cycle's budget,
// the stop request and the receivers that stalled. DbCaller::mvSendEvents asks it before
// every delivery and tells it the outcome of each; the event job of a cycle owns it
// (BroadcastCycle). Used by the main mail thread only.
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

class BroadcastBudget {
public:
    virtual ~BroadcastBudget() = default;
    // The longest the next delivery may take, in milliseconds; 0 when no delivery may start
    // any more in this cycle (a stop was asked for, or the budget is spent).
    virtual DWORD mdwNextDeliveryLimit() = 0;
    // Whether `server` stalled earlier in this cycle: its deliveries are left out.
    virtual bool mbSkipped(const CString& server) const = 0;
    // After one delivery to `server` that gave `hr` in `tookMs` with a limit of `limitMs`:
    // whether a failure is to be reported (a stall is reported once per streak).
    virtual bool mbReportAfter(const CString& server, HRESULT hr, DWORD tookMs, DWORD limitMs) = 0;
};
