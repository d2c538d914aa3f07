/*
 * Adapts the card-list updater to the mail thread's worker interface: CString fields of a
 * hand-over become wide strings with their explicit lengths, and the updater gets them as one job.
 */
#include "dbserver/cardlist/card_list_mail_worker.h"

#include "dbserver/cardlist/card_list_updater.h"

CardListMailWorker::CardListMailWorker() : updater_(new CardListUpdater) { updater_->mvAddRef(); }

// The updater may outlive this object, because a running thread still holds its own reference.
CardListMailWorker::~CardListMailWorker() { updater_->mvRelease(); }

HANDLE CardListMailWorker::mpoStartThread() { return updater_->mpoStartThread(); }

void CardListMailWorker::mvHandOver(bool first, const WorkerHandOver& job) {
    std::vector<std::wstring> names;
    names.reserve(job.databases.size());
    for (const CString& name : job.databases) names.emplace_back(name.GetString(), name.GetLength());
    DbConnectionInfo info(std::wstring(job.server.GetString(), job.server.GetLength()),
                          std::wstring(job.database.GetString(), job.database.GetLength()),
                          std::wstring(job.user.GetString(), job.user.GetLength()),
                          std::wstring_view(job.password.GetString(), job.password.GetLength()));
    info.failedConnects = static_cast<int32_t>(job.failedConnects);
    // The first hand-over sets event 0, which reloads every list; later ones set event 1, which
    // reloads the changed ones.
    updater_->mbSetJob(info, names, first ? 0 : 1);
}

std::unique_ptr<IMailWorker> MakeCardListWorker() { return std::make_unique<CardListMailWorker>(); }
