#pragma once
// The worker thread that runs the scheduled ERP export and import of every runnable vault
// database. The main mail thread hands it the SQL Server's connection data and the runnable
// databases after each notification cycle; the thread keeps one ErpExport and one ErpImport
// per database, reloads their settings at each hand-over and runs them after each hand-over
// and after every 60 seconds without one.
//
// Each pass (settings, then the runs of every database) holds the base's lock from start to
// end, so a hand-over waits for a running pass, and the service stop event is seen only
// between passes. Every exception is caught per database and per job and reported once per
// streak; the pass goes on with the next job. A database whose vault cannot be found is
// reported once for the thread's life.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "dbserver/erp/erp_export.h"
#include "dbserver/erp/erp_import.h"
#include "dbserver/workers/thread_obj_base.h"
#include "platform/core/wintypes.h"

class SpErpMgr;

class ErpExportImportThread : public ThreadObjBase {
public:
    ErpExportImportThread();
    ~ErpExportImportThread() override;

    // Starts the thread with the base's entry, which holds a reference for the thread's life.
    HANDLE mpoStart() override;

protected:
    void mvOnSettingsEvent() override;
    void mvOnStop() override;
    void mvOnTimer() override;
    void mvOnRestartEvent() override;

public:
    // The thread's two passes; called on the ERP thread from the handlers above.
    void mvUpdateSettings();
    void mvProcessErps();

    // The databases and their jobs, for tests (read on the ERP thread or after it ended).
    using DbJobs = std::pair<std::shared_ptr<ErpExport>, std::shared_ptr<ErpImport>>;
    const std::map<std::wstring, DbJobs>& moGetDbMap() const { return dbMap_; }

private:
    // Kinds of the error counter: no vault (never reset), and the four jobs whose exceptions
    // are counted until they run without one.
    enum Kind : int32_t { kNoVault = 0, kExportLoad, kImportLoad, kExportRun, kImportRun, kVaultLookup };
    using CountKey = std::tuple<std::wstring, int32_t, HRESULT>;

    uint64_t& mpoGetDbCount(const std::wstring& database, int32_t kind, HRESULT hr) {
        return counts_[CountKey(database, kind, hr)];
    }
    // The ERP procedures of the manager for the job's login, connected anew when the cached
    // manager's link was lost; null when there is none (reported by the base).
    SpErpMgr* mpoGetProcedures();
    // Runs one job of one database, catching what it throws (reported once per streak).
    template <class Job>
    void mvGuarded(const std::wstring& database, Kind kind, const wchar_t* what, Job&& job);

    std::map<std::wstring, DbJobs> dbMap_;
    std::map<CountKey, uint64_t> counts_;
};
