/*
 * Runs one broadcast pass per call: it builds a budget cycle and a sender on the stack, ties them
 * together and lets the roster hand the databases to the sender. The streaks are a member of the
 * place, so they outlast each cycle that refers to them.
 */
#include "dbserver/broadcast/broadcast_events_place.h"

#include <utility>

#include "dbserver/broadcast/broadcast_event_sender.h"

namespace {

class BroadcastEventsPlace final : public IBroadcastEvents {
public:
    BroadcastEventsPlace(std::shared_ptr<SqlServerConnection> sql, std::shared_ptr<TesmiraDatabases> roster,
                         ConnectionSetSource connections, BroadcastTimings timings, std::function<bool()> stopRequested)
        : sql_(std::move(sql)),
          roster_(std::move(roster)),
          connections_(std::move(connections)),
          timings_(timings),
          stopRequested_(std::move(stopRequested)) {}

    void mvSendEvents(bool logNotifInfo) override {
        // Declared before the sender and so destroyed after it: the sender's pointer to the cycle
        // stays valid, and the cycle's closing report comes once the pass is over.
        BroadcastCycle cycle(streaks_, timings_, stopRequested_);
        // The source is called without a check, so the place must be made with a non-empty
        // function.
        BroadcastEventSender sender(sql_.get(), &noLogin_, &noLogin_, &noLogin_, connections_(), logNotifInfo ? 1 : 0);
        sender.broadcastBudget = &cycle;
        roster_->mvForEachDb([&sender](const wchar_t* database) { return sender.mbRun(database); });
    }

private:
    std::shared_ptr<SqlServerConnection> sql_;
    std::shared_ptr<TesmiraDatabases> roster_;
    ConnectionSetSource connections_;
    BroadcastTimings timings_;
    std::function<bool()> stopRequested_;
    BroadcastStreaks streaks_;
    const CString noLogin_;
};

}  // namespace

std::unique_ptr<IBroadcastEvents> MakeBroadcastEvents(std::shared_ptr<SqlServerConnection> sql,
                                                      std::shared_ptr<TesmiraDatabases> roster,
                                                      ConnectionSetSource connections, BroadcastTimings timings,
                                                      std::function<bool()> stopRequested) {
    return std::make_unique<BroadcastEventsPlace>(std::move(sql), std::move(roster), std::move(connections), timings,
                                                  std::move(stopRequested));
}
