#pragma once
// The card-list updater in the main mail thread's worker place: it holds one reference on
// a new updater, starts its thread, and turns each hand-over into the updater's job (event 0
// the first time, event 1 later).
#include <memory>

#include "dbserver/mainthread/mail_thread_parts.h"

class CardListUpdater;

class CardListMailWorker final : public IMailWorker {
public:
    CardListMailWorker();
    ~CardListMailWorker() override;
    CardListMailWorker(const CardListMailWorker&) = delete;
    CardListMailWorker& operator=(const CardListMailWorker&) = delete;

    HANDLE mpoStartThread() override;
    void mvHandOver(bool first, const WorkerHandOver& job) override;

    CardListUpdater& updater() { return *updater_; }

private:
    CardListUpdater* updater_;
};

std::unique_ptr<IMailWorker> MakeCardListWorker();
