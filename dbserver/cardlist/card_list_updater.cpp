/*
 * Keeps the card lists of the vault databases fresh on a worker thread. A hand-over stores the
 * vault login and database names and signals an event; the thread then reloads the list
 * definitions. In its refresh passes it marks the lists that are due, runs their queries at their
 * sources and writes the collected rows to the vault in bulk. The handed-over job is shared
 * between threads and guarded by lock_. Failures are counted per database or list, so a lasting
 * one is logged once per streak.
 */
#include "dbserver/cardlist/card_list_updater.h"

#include <new>

#include "foundation/odbc/db_errors.h"
#include "dbserver/workers/exception_text.h"
#include "dbserver/workers/worker_host.h"
#include "foundation/errors/error_texts.h"
#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/wformat.h"
#include "platform/sync/event.h"
#include "platform/sync/handle.h"
#include "platform/sync/system_time.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

namespace {

void LogError(const std::wstring& text) { WorkerHost().mvLogError(text); }

}  // namespace

// Compares the database first and the list only when the databases are equal. Case is ignored in
// both, so keys that differ only in case count as the same key.
bool CardListUpdater::NoCaseLess::operator()(const std::pair<std::wstring, std::wstring>& a,
                                             const std::pair<std::wstring, std::wstring>& b) const {
    if (int byDatabase = CompareNoCase(a.first, b.first)) return byDatabase < 0;
    return CompareNoCase(a.second, b.second) < 0;
}

CardListUpdater::CardListUpdater() = default;

CardListUpdater::~CardListUpdater() = default;

void CardListUpdater::mvAddRef() { ++refs_; }

// The object may be gone when this returns, so a caller must not touch it after giving up its
// reference.
void CardListUpdater::mvRelease() {
    if (--refs_ == 0) delete this;
}

bool CardListUpdater::mbCreateEvents() { return jobEvents_.mbCreate(L"Could not create cardlisttread events.\nError:%s"); }

// The events come first because the thread waits on them from its first round; without them no
// thread is started and the result is null. The two callbacks let the starter take and drop a
// reference for the thread, which mzdwThreadProc releases at its end.
HANDLE CardListUpdater::mpoStartThread() {
    if (!mbCreateEvents()) return nullptr;
    return StartWorkerThread(
        &CardListUpdater::mzdwThreadProc, this, [](void* self) { static_cast<CardListUpdater*>(self)->mvAddRef(); },
        [](void* self) { static_cast<CardListUpdater*>(self)->mvRelease(); }, moduleLock_, &threadId_);
}

// Takes index 0 for a full load and 1 for a later change; any other index returns false and leaves
// the stored job as it was. The job is stored before the event is set, so the woken thread finds
// the new values. Hand-overs that arrive before the thread wakes overwrite each other, and the
// last one counts.
bool CardListUpdater::mbSetJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names, int index) {
    if (index != 0 && index != 1) return false;
    utility::CSingleLock lock(&lock_);
    vaultServer_ = info;
    dbNames_ = names;
    mvSetEvent(index);
    return true;
}

void CardListUpdater::mvSetEvent(int index) { jobEvents_.mvSet(index); }

unsigned CardListUpdater::mzdwThreadProc(void* argument) {
    auto* self = static_cast<CardListUpdater*>(argument);
    const unsigned result = self->muiRun();
    // Must come before mvRelease: the module lock is a member, and the release may delete the
    // object that holds it.
    self->moduleLock_.mvGiveBack();
    self->mvRelease();
    return result;
}

// Loops until the stop event is signalled. That event stands first among the handles because the
// wait reports the lowest signalled index, so a stop wins over a waiting job.
unsigned CardListUpdater::muiRun() {
    bool started = false;
    bool waitFailed = false;
    DWORD lastRefresh = GetTickCount();
    for (;;) {
        const HANDLE handles[3] = {WorkerHost().mhStopEvent(), jobEvents_.get(0), jobEvents_.get(1)};
        const DWORD result = WaitForMultipleObjects(3, handles, FALSE, kTickMs);
        const DWORD woke = GetTickCount();
        bool refresh = false;
        if (result == WAIT_OBJECT_0) return 1;
        if (result == WAIT_FAILED) {
            const DWORD error = GetLastError();
            if (!waitFailed)
                LogError(platform::WFormat(L"MsgWaitForMultipleObjects in (unsigned int __cdecl "
                                           L"CardListUpdater::mzdwThreadProc(void *)) Failed.\n Error:%s",
                                           GetSystemErrorText(error)));
            waitFailed = true;
            // A wait that keeps failing must not spin the processor.
            Sleep(kWaitRetryMs);
            refresh = woke - lastRefresh > kTickMs;
        } else {
            waitFailed = false;
            if (result == WAIT_OBJECT_0 + 1 || (result == WAIT_OBJECT_0 + 2 && !started)) {
                // A later hand-over that came before the first is the first: leaving it
                // signalled would wake every wait at once.
                jobEvents_.mvReset(static_cast<int>(result - WAIT_OBJECT_0 - 1));
                started = true;
                mbGuarded([this] { mvReloadLists(true); });
                // The first pass follows the load at once and counts as a tick, so a list with
                // interval 1 is queried in it.
                refresh = true;
            } else if (result == WAIT_OBJECT_0 + 2) {
                jobEvents_.mvReset(1);
                mbGuarded([this] { mvReloadLists(false); });
                // A hand-over ends the wait early and the next wait starts again at the full
                // kTickMs. Without this look at the time really passed, frequent hand-overs could
                // hold off the refresh for good.
                refresh = woke - lastRefresh > kTickMs;
            } else if (result == WAIT_TIMEOUT) {
                refresh = true;
            } else {
                refresh = woke - lastRefresh > kTickMs;
            }
        }
        if (!refresh) continue;
        mbGuarded([this] { mvRefresh(); });
        // Read after the pass, so the interval runs from its end and a long pass is not followed
        // by another straight away.
        lastRefresh = GetTickCount();
    }
}

// Only the first failure in a row is logged. Reloads and refreshes share the flag, so a success of
// either starts a new streak.
bool CardListUpdater::mbGuarded(const std::function<void()>& work) {
    // The steps catch what fails per database and per list; this catches what fails between
    // them (memory for the pass's own maps), so the thread itself never ends on it.
    try {
        work();
        passFailed_ = false;
        return true;
    } catch (...) {
        if (!passFailed_)
            LogError(platform::WFormat(L"Unhandled exception in cardlist thread.\nError:%s", CurrentExceptionText()));
        passFailed_ = true;
        return false;
    }
}

// Expects the counter's value from before the failure, as muiCountError returns it.
void CardListUpdater::mvReportOnce(uint32_t count, const std::wstring& text) {
    if (count == 0) LogError(text);
}

void CardListUpdater::mvForgetIfLinkLost(HRESULT hr, const DbConnectionInfo& info) {
    if (hr == E_DB_LINK_FAILURE) managers_.mvForget(info);
}

// Holds the lock through the database calls too, so the login and the names cannot change under
// the loop; a hand-over from another thread waits until the reload is done.
void CardListUpdater::mvReloadLists(bool all) {
    utility::CSingleLock lock(&lock_);
    // A manager keeps the login it was made with: once the vault login changed, the old
    // one's manager would only hold a connection nobody asks for.
    if (hadVaultLogin_ && !SameConnectionKey(lastVaultLogin_, vaultServer_)) managers_.mvForget(lastVaultLogin_);
    lastVaultLogin_ = vaultServer_;
    hadVaultLogin_ = true;

    for (const std::wstring& database : dbNames_) {
        try {
            SpCardLists* procedures = mpoGetCardLists(vaultServer_);
            // The databases share this one login, so without procedures for it the rest of the
            // loop has nothing to work with.
            if (!procedures) return;
            // A database is read in full until one full read has succeeded, even when only a
            // partial reload was asked for. This covers a database that is new among the names and
            // one whose first read failed.
            const bool whole = all || !fullyLoaded_.count(database);
            std::vector<std::unique_ptr<SpCardLists::CardList>> records;
            const HRESULT hr = procedures->mhGetLists(records, database.c_str(), whole);
            if (SUCCEEDED(hr)) {
                mvResetError(database, L"", NS_CLIST::DbError::eReadLists);
                if (whole) fullyLoaded_.insert(database);
                for (const auto& record : records) {
                    try {
                        mvAddList(database, *record);
                    } catch (const std::bad_alloc&) {
                        LogError(platform::WFormat(L"Failed to allocate memory for cardlists for '%s'", database));
                    }
                }
            } else {
                mvReportOnce(muiCountError(database, L"", NS_CLIST::DbError::eReadLists),
                             platform::WFormat(L"Failed to get cardlists from '%s'.\nError:%s", database,
                                               GetErrorText(hr)));
                if (hr == E_DB_LINK_FAILURE) {
                    // The procedures belong to the manager being dropped, so the pointer has to be
                    // fetched again before the deleted lists are read.
                    managers_.mvForget(vaultServer_);
                    procedures = mpoGetCardLists(vaultServer_);
                    if (!procedures) continue;
                }
            }
            // Also reached when reading the lists failed, so lists already held can still be
            // dropped. That step counts its failures under its own kind.
            mbDropDeletedLists(procedures, database);
        } catch (...) {
            mvReportOnce(muiCountError(database, L"", NS_CLIST::DbError::eReadLists),
                         platform::WFormat(L"Failed to get cardlists from '%s'.\nError:%s", database,
                                           CurrentExceptionText()));
        }
    }
}

// Takes only records of type 2. A list already held under the same id is replaced whole, so its
// countdown starts afresh: one with interval 3 that stood at 1 goes back to 3, and a pending due
// mark is lost.
void CardListUpdater::mvAddList(const std::wstring& database, const SpCardLists::CardList& record) {
    if (record.type != 2) return;
    std::shared_ptr<ListMap>& lists = lists_[database];
    if (!lists) lists = std::make_shared<ListMap>();
    auto list = std::make_shared<NS_CLIST::CardList>();
    list->name = record.name.str();
    list->source = DbConnectionInfo(record.server.str(), record.database.str(), record.user.str(),
                                    record.password);
    list->query = record.query.str();
    list->triggerText = record.trigger.str();
    list->interval = record.interval;
    list->countdown = record.interval;
    list->due = false;
    if (record.triggerFlag != 0) {
        list->hasTrigger = 1;
        list->trigger = std::make_shared<NS_CLIST::RegKeyCheck>(list->triggerText);
        // Checked before the list is stored, so a refresh never tests a refused trigger.
        if (list->trigger->mbUnderSystemKey()) mvRefuseSystemTrigger(database, record.id, *list);
    }
    (*lists)[record.id] = std::move(list);
}

void CardListUpdater::mvRefuseSystemTrigger(const std::wstring& database, int32_t id, NS_CLIST::CardList& list) {
    // The flag has to go along with the check: mvCheckDue returns before the countdown while it is
    // set, and the list would never come due.
    list.hasTrigger = 0;
    list.trigger.reset();
    // The set remembers database, id and trigger text, so later reloads stay silent until the text
    // changes.
    if (!refusedTriggers_.emplace(database, id, list.triggerText).second) return;
    LogError(platform::WFormat(L"The registry trigger '%s' of cardlist '%s' in '%s' lies under a key the service "
                               L"itself reads and is not used; the list is refreshed by its RefreshTime only.",
                               list.triggerText, list.name, database));
}

// Sends the ids held for the database and removes those reported as deleted. It returns true only
// when a list was really removed; with no lists held it does not ask the database.
bool CardListUpdater::mbDropDeletedLists(SpCardLists* procedures, const std::wstring& database) {
    auto found = lists_.find(database);
    if (!procedures || found == lists_.end() || !found->second || found->second->empty()) return false;
    std::vector<int32_t> ids;
    for (const auto& [id, list] : *found->second) ids.push_back(id);
    std::vector<int32_t> deleted;
    const HRESULT hr = procedures->mhGetDeletedLists(database.c_str(), ids, deleted);
    if (FAILED(hr)) {
        mvReportOnce(muiCountError(database, L"", NS_CLIST::DbError::eReadDeleted),
                     platform::WFormat(L"Failed to get deleted cardlists from '%s'.\nError:%s", database,
                                       GetErrorText(hr)));
        // A lost link shows again at the next call through the manager, which replaces it.
        return false;
    }
    mvResetError(database, L"", NS_CLIST::DbError::eReadDeleted);
    return mbRemoveLists(database, deleted);
}

bool CardListUpdater::mbRemoveLists(const std::wstring& database, const std::vector<int32_t>& ids) {
    auto found = lists_.find(database);
    if (found == lists_.end() || !found->second) return false;
    bool removed = false;
    // The erase stands left of the "or" on purpose: the other way round, the first hit would
    // short-circuit the rest and leave those lists in place.
    for (int32_t id : ids) removed = found->second->erase(id) > 0 || removed;
    return removed;
}

// The rows live for one pass only. Values that could not be written are not kept, and the list is
// queried again when it is next due.
void CardListUpdater::mvRefresh() {
    mvMarkDueLists();
    PassRows rows;
    mvQueryListValues(rows);
    mvInsertListValues(rows);
}

void CardListUpdater::mvMarkDueLists() {
    for (auto& [database, lists] : lists_)
        if (lists)
            for (auto& [id, list] : *lists) mvCheckDue(*list);
}

void CardListUpdater::mvCheckDue(NS_CLIST::CardList& list) {
    if (list.hasTrigger) {
        // The countdown is not used: only the trigger decides.
        if (list.trigger && list.trigger->mbHasRoot() && list.trigger->mbTestAndDelete()) list.due = true;
        return;
    }
    // A countdown at 0 or below (interval 0 or less) never comes round.
    if (list.countdown <= 0) return;
    // Compares the value from before the decrement. With interval 3 the passes see 3, 2 and 1; the
    // third marks the list due and sets the countdown back to 3.
    if (list.countdown-- == 1) {
        list.due = true;
        list.countdown = list.interval;
    }
}

// Gathers the rows of all due lists of a database in one collection for a single bulk write. A
// list that fails adds one marker row instead of its values, and the loop goes on with the next.
void CardListUpdater::mvQueryListValues(PassRows& rows) {
    for (auto& [database, lists] : lists_) {
        if (!lists) continue;
        for (auto& [id, list] : *lists) {
            if (!list->due) continue;
            // Cleared before the query runs, so a failing list waits for its next turn instead of
            // being tried in every pass.
            list->due = false;
            std::shared_ptr<Rows>& collected = rows[database];
            if (!collected) collected = std::make_shared<Rows>();
            const size_t before = collected->size();
            try {
                SpCardLists* procedures = mpoGetCardLists(list->source);
                if (!procedures) {
                    // The connection failure was reported where the manager was made.
                    collected->emplace_back(id, kConnectErrorRow);
                    continue;
                }
                const HRESULT hr =
                    procedures->mhGetSrcValues(list->source.database.c_str(), list->query.c_str(), id, *collected);
                if (SUCCEEDED(hr)) {
                    mvResetError(database, list->name, NS_CLIST::DbError::eRunQuery);
                    continue;
                }
                // The query appends straight to the shared collection and may have added some rows
                // before failing. If 40 rows were there and it added 5, the cut goes back to 40
                // and the marker becomes row 41; rows of earlier lists stay.
                collected->resize(before);
                collected->emplace_back(id, kQueryErrorRow);
                mvReportOnce(muiCountError(database, list->name, NS_CLIST::DbError::eRunQuery),
                             platform::WFormat(L"Failed to execute listquery.\nDatabase:'%s'.\nList:'%s'.\nError:%s\n",
                                               database, list->name, GetErrorText(hr)));
                mvForgetIfLinkLost(hr, list->source);
            } catch (...) {
                // An exception can also leave a partial result behind, so the same cut is needed
                // here.
                collected->resize(before);
                collected->emplace_back(id, kQueryErrorRow);
                mvReportOnce(muiCountError(database, list->name, NS_CLIST::DbError::eRunQuery),
                             platform::WFormat(L"Failed to execute listquery.\nDatabase:'%s'.\nList:'%s'.\nError:%s\n",
                                               database, list->name, CurrentExceptionText()));
            }
        }
    }
}

// Writes each database on its own, so a failure in one does not keep the others from getting their
// values.
void CardListUpdater::mvInsertListValues(const PassRows& rows) {
    for (const auto& [database, collected] : rows) {
        if (!collected || collected->empty()) continue;
        try {
            SpCardLists* procedures = nullptr;
            DbConnectionInfo login;
            {
                utility::CSingleLock lock(&lock_);
                procedures = mpoGetCardLists(vaultServer_);
                // Copied under the lock because a hand-over may change vaultServer_ during the
                // insert, which runs unlocked. After a lost link the manager to forget is the one
                // for this login, not for a newer one.
                login = vaultServer_;
            }
            if (!procedures) continue;  // the rows of this database are dropped
            const HRESULT hr = procedures->mhBulkInsert(database.c_str(), *collected);
            if (SUCCEEDED(hr)) {
                mvResetError(database, L"", NS_CLIST::DbError::eWriteValues);
                continue;
            }
            if (hr == E_DB_LINK_FAILURE) {
                // The lost manager cannot read the deleted lists: a new one tries at once.
                managers_.mvForget(login);
                utility::CSingleLock lock(&lock_);
                procedures = mpoGetCardLists(vaultServer_);
            }
            // Drops lists deleted in the vault meanwhile, so later passes do not query them. The
            // failed rows themselves are not written again here.
            if (procedures) mbDropDeletedLists(procedures, database);
            mvReportOnce(muiCountError(database, L"", NS_CLIST::DbError::eWriteValues),
                         platform::WFormat(L"Failed to update listvalues in '%s'.\nError:%s\n", database,
                                           GetErrorText(hr)));
        } catch (...) {
            mvReportOnce(muiCountError(database, L"", NS_CLIST::DbError::eWriteValues),
                         platform::WFormat(L"Failed to update listvalues in '%s'.\nError:%s\n", database,
                                           CurrentExceptionText()));
        }
    }
}

// Returns null when there is no manager for the login. The pointer comes from that manager, so
// callers fetch it again after mvForget rather than keep it.
SpCardLists* CardListUpdater::mpoGetCardLists(DbConnectionInfo& info) {
    SpMgr* manager = managers_.mpoGet(info, true);
    return manager ? static_cast<SpCardLists*>(manager->mpoGetProcedure(SpMgr::kCardLists)) : nullptr;
}

SpMgr* CardListUpdater::mpoCreateSpMgr(DbConnectionInfo& info) { return CreateSpMgr(info, true); }

// Creates the counters at zero on first use, so the result is never null.
NS_CLIST::DbError* CardListUpdater::mpoGetErrorCounters(const std::wstring& database, const std::wstring& list) {
    std::shared_ptr<NS_CLIST::DbError>& counters = errors_[{database, list}];
    if (!counters) counters = std::make_shared<NS_CLIST::DbError>();
    return counters.get();
}

// Returns the count from before this failure: 0 for the first, which mvReportOnce logs, then 1, 2
// and so on, which stay silent.
uint32_t CardListUpdater::muiCountError(const std::wstring& database, const std::wstring& list, int index) {
    return mpoGetErrorCounters(database, list)->counters[index]++;
}

// Ends the streak for this one kind of failure, so its next failure is logged again; the key's
// other counters keep their values.
void CardListUpdater::mvResetError(const std::wstring& database, const std::wstring& list, int index) {
    mpoGetErrorCounters(database, list)->counters[index] = 0;
}
