#include "dbserver/erp/erp_export_import_thread.h"

#include <exception>
#include <new>
#include <vector>

#include "dbserver/service/service_module.h"
#include "platform/com/com_error.h"
#include "suite/querant/sp_erp_mgr.h"
#include "suite/querant/sp_mgr.h"

ErpExportImportThread::ErpExportImportThread() = default;
ErpExportImportThread::~ErpExportImportThread() = default;

unsigned ErpExportImportThread::mzdwThreadEntry(void* object) {
    auto* self = static_cast<ErpExportImportThread*>(object);
    self->mvAddRef();
    const unsigned result = self->muiThreadProc();
    self->mvRelease();
    return result;
}

HANDLE ErpExportImportThread::mpoStart() { return mpoStartThread(&ErpExportImportThread::mzdwThreadEntry); }

void ErpExportImportThread::mvOnSettingsEvent() {
    mvUpdateSettings();
    mvProcessErps();
}

void ErpExportImportThread::mvOnStop() {}

void ErpExportImportThread::mvOnTimer() { mvProcessErps(); }

void ErpExportImportThread::mvOnRestartEvent() {
    for (auto& [name, jobs] : dbMap_) jobs.first->mvStopProcessing(true);
    mvUpdateSettings();
    mvProcessErps();
}

template <class Job>
void ErpExportImportThread::mvGuarded(const std::wstring& database, Kind kind, const wchar_t* what, Job&& job) {
    std::wstring reason;
    HRESULT hr = E_UNEXPECTED;
    try {
        job();
        for (auto it = counts_.lower_bound(CountKey(database, kind, INT32_MIN));
             it != counts_.end() && std::get<0>(it->first) == database && std::get<1>(it->first) == kind;)
            it = counts_.erase(it);
        return;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        reason = L"out of memory";
    } catch (const _com_error& error) {
        hr = error.Error();
        reason = error.Description().length() ? std::wstring(static_cast<const wchar_t*>(error.Description()))
                                              : std::wstring(L"a COM error");
    } catch (const std::exception& error) {
        reason = platform::FromUtf8(error.what());
    } catch (...) {
        reason = L"an unknown exception";
    }
    try {
        if (mpoGetDbCount(database, kind, hr)++ == 0)
            g_Module.LogError(L"The %s of database \"%s\" failed: %s (0x%X).", what, database, reason,
                              static_cast<unsigned>(hr));
    } catch (...) {
        // Nothing is left to report with.
    }
}

void ErpExportImportThread::mvUpdateSettings() {
    auto guard = mpoLockJob();
    SpErpMgr* procedures = nullptr;
    if (!mbGetSp(mroGetJobInfo(), SpMgr::kErpMgr, &procedures)) return;
    std::map<std::wstring, DbJobs> updated;
    for (const std::wstring& name : mroGetDbNames()) {
        if (name.empty()) continue;
        try {
            auto wrapper = std::make_shared<SpErpMgrWrapper>(procedures, name);
            DbJobs jobs;
            if (auto found = dbMap_.find(name); found != dbMap_.end()) jobs = found->second;
            if (!jobs.first) jobs.first = std::make_shared<ErpExport>();
            if (!jobs.second) jobs.second = std::make_shared<ErpImport>();
            mvGuarded(name, kExportLoad, L"loading of the export batches",
                      [&] { jobs.first->mvLoadAndUpdate(wrapper); });
            mvGuarded(name, kImportLoad, L"loading of the import rules",
                      [&] { jobs.second->mvLoadAndUpdate(wrapper); });
            updated[name] = std::move(jobs);
        } catch (const std::bad_alloc&) {
            g_Module.LogError(L"Failed to allocate memory when updating data export/import settings in DB \"%s\" in "
                              L"function %s.",
                              name, L"ErpExportImportThread::mvUpdateSettings");
        }
    }
    dbMap_ = std::move(updated);
}

void ErpExportImportThread::mvProcessErps() {
    auto guard = mpoLockJob();
    SpErpMgr* procedures = nullptr;
    if (!mbGetSp(mroGetJobInfo(), SpMgr::kErpMgr, &procedures)) return;
    for (auto& [name, jobs] : dbMap_) {
        try {
            std::wstring vault;
            if (!mbGetVaultName(name, &vault)) {
                if (mpoGetDbCount(name, kNoVault, E_FAIL)++ == 0)
                    g_Module.LogErrorTs(56, L"Failed to find a matching vault for database \"%s\" in function %s.",
                                        name, L"ErpExportImportThread::mvProcessErps");
                continue;
            }
            auto wrapper = std::make_shared<SpErpMgrWrapper>(procedures, name);
            jobs.first->mvStopProcessing(false);
            mvGuarded(name, kExportRun, L"export", [&] { jobs.first->mvProcess(wrapper, vault); });
            mvGuarded(name, kImportRun, L"import", [&] { jobs.second->mvProcess(wrapper, vault); });
        } catch (...) {
            // Only the vault lookup and the wrapper are left unguarded here: out of memory at
            // worst, and the next database goes on.
        }
    }
}
