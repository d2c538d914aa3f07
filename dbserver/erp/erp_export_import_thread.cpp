#include "dbserver/erp/erp_export_import_thread.h"

#include <climits>
#include <new>
#include <vector>

#include "dbserver/erp/erp_events.h"
#include "dbserver/workers/exception_text.h"
#include "foundation/odbc/db_errors.h"
#include "suite/querant/sp_erp_mgr.h"
#include "suite/querant/sp_mgr.h"

ErpExportImportThread::ErpExportImportThread() = default;
ErpExportImportThread::~ErpExportImportThread() = default;

HANDLE ErpExportImportThread::mpoStart() { return mpoStartThread(); }

void ErpExportImportThread::mvOnSettingsEvent() {
    mvUpdateSettings();
    mvProcessErps();
}

void ErpExportImportThread::mvOnStop() {}

void ErpExportImportThread::mvOnTimer() { mvProcessErps(); }

// The stop set here lasts until mvProcessErps clears it just before it runs that database's
// export. The import ignores stop requests.
void ErpExportImportThread::mvOnRestartEvent() {
    for (auto& [name, jobs] : dbMap_) jobs.first->mvStopProcessing(true);
    mvUpdateSettings();
    mvProcessErps();
}

template <class Job>
void ErpExportImportThread::mvGuarded(const std::wstring& database, Kind kind, const wchar_t* what, Job&& job) {
    try {
        job();
        // The code is the last part of the key and is signed, so INT32_MIN starts the walk at the
        // first cell of this database and kind: ("A", 3, E_FAIL) lies after ("A", 3, INT32_MIN)
        // and before any ("A", 4, ...). One success thus ends the streaks of all codes.
        for (auto it = counts_.lower_bound(CountKey(database, kind, INT32_MIN));
             it != counts_.end() && std::get<0>(it->first) == database && std::get<1>(it->first) == kind;)
            it = counts_.erase(it);
    } catch (...) {
        const HRESULT hr = CurrentExceptionCode();
        if (mpoGetDbCount(database, kind, hr)++ == 0)
            ErpLogError(L"The %s of database \"%s\" failed.\nError:%s", what, database, CurrentExceptionText());
    }
}

SpErpMgr* ErpExportImportThread::mpoGetProcedures() {
    SpErpMgr* procedures = nullptr;
    if (!mbGetSp(mroJobInfo(), SpMgr::kErpMgr, &procedures)) return nullptr;
    // A manager whose link was lost (the server restarted) would fail every pass from now on:
    // give it back, and the lookup connects anew.
    if (procedures->mhCheckLink() == E_DB_LINK_FAILURE) {
        mvForgetSpMgr(mroJobInfo());
        // Replaces the pointer to the manager just given back. The new one is not checked again,
        // so one call reconnects at most once.
        if (!mbGetSp(mroJobInfo(), SpMgr::kErpMgr, &procedures)) return nullptr;
    }
    return procedures;
}

void ErpExportImportThread::mvUpdateSettings() {
    utility::CSingleLock lock(&mroLock());
    SpErpMgr* procedures = mpoGetProcedures();
    if (!procedures) return;
    std::map<std::wstring, DbJobs> updated;
    for (const std::wstring& name : mroGetDbNames()) {
        if (name.empty()) continue;
        try {
            auto wrapper = std::make_shared<SpErpMgrWrapper>(procedures, name);
            DbJobs jobs;
            // Copies the shared pointers: a database that stays keeps its export batches, import
            // schedule and error counts.
            if (auto found = dbMap_.find(name); found != dbMap_.end()) jobs = found->second;
            if (!jobs.first) jobs.first = std::make_shared<ErpExport>();
            if (!jobs.second) jobs.second = std::make_shared<ErpImport>();
            mvGuarded(name, kExportLoad, L"loading of the export batches",
                      [&] { jobs.first->mvLoadAndUpdate(wrapper); });
            mvGuarded(name, kImportLoad, L"loading of the import rules",
                      [&] { jobs.second->mvLoadAndUpdate(wrapper); });
            updated[name] = std::move(jobs);
        } catch (const std::bad_alloc&) {
            // A database that ends up here is missing from the new map and does not run until a
            // later update adds it.
            ErpLogError(L"Failed to allocate memory when updating data export/import settings in DB \"%s\" in "
                              L"function %s.",
                              name, L"ErpExportImportThread::mvUpdateSettings");
        }
    }
    // Databases no longer in the list lose their jobs here.
    dbMap_ = std::move(updated);
}

void ErpExportImportThread::mvProcessErps() {
    utility::CSingleLock lock(&mroLock());
    SpErpMgr* procedures = mpoGetProcedures();
    if (!procedures) return;
    for (auto& [name, jobs] : dbMap_) {
        try {
            std::wstring vault;
            bool found = false;
            mvGuarded(name, kVaultLookup, L"vault lookup", [&] { found = mbGetVaultName(name, &vault); });
            if (!found) {
                // An exception in the lookup also leads here, because mvGuarded swallows it and
                // `found` stays false. No guarded job uses kNoVault, so nothing erases this count.
                if (mpoGetDbCount(name, kNoVault, E_FAIL)++ == 0)
                    ErpLogErrorTs(56, L"Failed to find a matching vault for database \"%s\" in function %s.",
                                        name, L"ErpExportImportThread::mvProcessErps");
                continue;
            }
            // Made anew for each pass, since mpoGetProcedures may have replaced the manager since
            // the last one.
            auto wrapper = std::make_shared<SpErpMgrWrapper>(procedures, name);
            jobs.first->mvStopProcessing(false);
            mvGuarded(name, kExportRun, L"export", [&] { jobs.first->mvProcess(wrapper, vault); });
            mvGuarded(name, kImportRun, L"import", [&] { jobs.second->mvProcess(wrapper, vault); });
        } catch (...) {
            // Only the wrapper is made unguarded here: out of memory at worst, and the next
            // database goes on.
        }
    }
}
