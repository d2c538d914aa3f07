#pragma once
// The card-list worker: keeps the values of the SQL-fed card lists of every runnable vault
// database current. It reads the list definitions from the vault databases, runs each due
// list's query on its own source under the list's own login, and writes the collected
// values back with one bulk call per database and pass. All database work goes through the
// stored-procedure library's card-list procedures (SpCardLists); the updater sends no SQL.
//
// Its thread waits on the service stop event and the two job events (lowest index first)
// with a 60-second time-out:
//   event 0 (the first hand-over, or a later one that came first): reload every list, pass;
//   time-out: pass;
//   event 1: reload the changed lists; pass only when more than 60 s passed since the end
//            of the last pass;
//   stop: the thread ends.
// A database whose lists have never been read whole is read whole at every reload until
// that succeeds, so a database that becomes runnable later, or whose first read failed, gets
// all its lists. A list is due by its trigger (NS_CLIST::RegKeyCheck) or by its countdown; a
// trigger under a key the system itself reads is refused (one event) and the list goes by its
// countdown.
// A list whose source cannot be reached gets the single value "<Error connecting to server>",
// one whose query fails "<Error executing cardlist query>" (its partial rows dropped); the
// other lists and databases go on. Every failure is an error event once per streak of its
// kind and key; no event holds a password.
//
// Threads: the main mail thread makes the updater, starts it, hands over and holds
// references; everything else runs on the updater's thread. The lock guards the vault
// server data and the database names; the lists, the managers and the counters belong to
// the updater's thread. As a plain process the thread holds the module's lock for its life.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "dbserver/cardlist/card_list.h"
#include "dbserver/workers/db_connection_info.h"
#include "dbserver/workers/job_events.h"
#include "dbserver/workers/sp_mgr_cache.h"
#include "dbserver/workers/worker_host.h"
#include "foundation/util/critical_section.h"
#include "platform/core/wintypes.h"
#include "suite/querant/sp_card_lists.h"

class CardListUpdater {
public:
    using ListMap = std::map<int32_t, std::shared_ptr<NS_CLIST::CardList>>;
    using Rows = SpCardLists::Rows;
    using PassRows = std::map<std::wstring, std::shared_ptr<Rows>>;

    static constexpr DWORD kTickMs = 60000;
    static constexpr DWORD kWaitRetryMs = 1000;
    static constexpr wchar_t kConnectErrorRow[] = L"<Error connecting to server>";
    static constexpr wchar_t kQueryErrorRow[] = L"<Error executing cardlist query>";

    CardListUpdater();
    CardListUpdater(const CardListUpdater&) = delete;
    CardListUpdater& operator=(const CardListUpdater&) = delete;

    void mvAddRef();
    // The release that reaches 0 destroys the updater.
    void mvRelease();
    LONG mlRefCount() const { return refs_.load(); }

    // Makes the job events and starts the thread, which holds a reference of its own (taken
    // here, before it can run). Its handle, which the caller waits on and closes; null when
    // the events cannot be made (error event "Could not create cardlisttread events.\nError:%s")
    // or the thread does not start (GetLastError set). The caller holds a reference.
    HANDLE mpoStartThread();
    bool mbCreateEvents();

    // The hand-over: under the lock the vault server data takes all of `info` and the
    // database names are replaced; then event `index` is set (0 the first time, 1 later).
    // False, and nothing changed, for another index.
    bool mbSetJob(const DbConnectionInfo& info, const std::vector<std::wstring>& names, int index);

    // The work of the thread, callable on its own (tests drive passes with them; the thread
    // calls them from its procedure). Use from one thread only.
    void mvReloadLists(bool all);
    void mvRefresh();
    void mvAddList(const std::wstring& database, const SpCardLists::CardList& record);
    bool mbDropDeletedLists(SpCardLists* procedures, const std::wstring& database);
    bool mbRemoveLists(const std::wstring& database, const std::vector<int32_t>& ids);
    void mvMarkDueLists();
    void mvCheckDue(NS_CLIST::CardList& list);
    void mvQueryListValues(PassRows& rows);
    void mvInsertListValues(const PassRows& rows);
    // The card-list procedures of `info`'s login, connecting a manager when none is cached.
    SpCardLists* mpoGetCardLists(DbConnectionInfo& info);
    SpMgr* mpoCreateSpMgr(DbConnectionInfo& info);
    uint32_t muiCountError(const std::wstring& database, const std::wstring& list, int index);
    void mvResetError(const std::wstring& database, const std::wstring& list, int index);
    NS_CLIST::DbError* mpoGetErrorCounters(const std::wstring& database, const std::wstring& list);

    // What the thread keeps (for tests).
    const std::map<std::wstring, std::shared_ptr<ListMap>>& moLists() const { return lists_; }
    HANDLE mhJobEvent(int index) const { return jobEvents_.get(index); }

private:
    ~CardListUpdater();

    static unsigned mzdwThreadProc(void* argument);
    unsigned muiRun();
    void mvSetEvent(int index);
    // Runs one step of the thread; what escapes it is reported once per streak.
    bool mbGuarded(const std::function<void()>& work);
    // Writes the error event when `count` (the count before this failure) is 0.
    void mvReportOnce(uint32_t count, const std::wstring& text);
    // Gives back the manager of `info`'s login after a call through it lost its link.
    void mvForgetIfLinkLost(HRESULT hr, const DbConnectionInfo& info);
    // A trigger under a key the system reads is not used: the list goes by its interval, and
    // one event names it (once per database, list id and trigger text).
    void mvRefuseSystemTrigger(const std::wstring& database, int32_t id, NS_CLIST::CardList& list);

    struct NoCaseLess {
        bool operator()(const std::pair<std::wstring, std::wstring>& a,
                        const std::pair<std::wstring, std::wstring>& b) const;
    };

    std::map<std::wstring, std::shared_ptr<ListMap>> lists_;
    DbConnectionInfo vaultServer_;
    SpMgrCache managers_;
    std::vector<std::wstring> dbNames_;
    std::map<std::pair<std::wstring, std::wstring>, std::shared_ptr<NS_CLIST::DbError>, NoCaseLess> errors_;
    // Databases whose lists were once read whole.
    std::set<std::wstring> fullyLoaded_;
    // The refused triggers already reported: (database, list id, trigger text).
    std::set<std::tuple<std::wstring, int32_t, std::wstring>> refusedTriggers_;
    // The vault login the last reload used, so that a changed login gives its old manager back.
    DbConnectionInfo lastVaultLogin_;
    bool hadVaultLogin_ = false;
    bool passFailed_ = false;
    PlainProcessModuleLock moduleLock_;
    unsigned threadId_ = 0;
    JobEvents jobEvents_;
    std::atomic<LONG> refs_{0};
    utility::CCriticalSection lock_;
};
