#pragma once
// The ERP procedures of the stored-procedure library (procedure object 61 of SpMgr): the
// export batches and their queue, the export files' serial numbers and the import rules and
// values of one vault database, over the manager's connection. The tables are described in
// the ERP schema script of the test fixtures (erp.sql).
//
// Every statement is preceded by the selection of its database, values are bound as
// parameters, never spliced into a statement's text, and each call that writes does so in
// one transaction, which it rolls back when any statement fails. Failures are HRESULTs (the
// database codes of db_errors.h, E_OUTOFMEMORY, E_POINTER for a null output); an output is
// changed only on success.
//
// The object belongs to its manager and lives as long as the manager; it is used by one
// thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/wintypes.h"
#include "suite/querant/sp_erp_records.h"

class SpMgr;

class SpErpMgr {
public:
    explicit SpErpMgr(SpMgr& manager) : manager_(manager) {}
    SpErpMgr(const SpErpMgr&) = delete;
    SpErpMgr& operator=(const SpErpMgr&) = delete;

    // Runs a statement that touches nothing: S_OK while the manager's connection works,
    // E_DB_LINK_FAILURE once its link to the server is lost.
    HRESULT mhCheckLink();

    // The import rules in ascending id. A rule whose name does not fit the record is left out.
    HRESULT mhGetImportScripts(const std::wstring& database,
                               std::vector<std::shared_ptr<SpErpMgrNS::ImportScripts>>* scripts);
    // The export batches in ascending id, enabled or not.
    HRESULT mhGetExportBatches(const std::wstring& database, std::vector<SpErpMgrNS::ExportBatch>* batches);
    // The number of operations of a batch not yet exported.
    HRESULT mhCountPendingOperations(const std::wstring& database, int32_t batchId, int64_t* count);
    // The highest serial number the database has given an export file, 0 when none.
    HRESULT mhGetLastExportSerial(const std::wstring& database, uint64_t* serial);
    // Takes `serial` for one export file of `batchId` named `fileName` and gives it to every
    // operation of the batch not yet exported, in one transaction. Fails (and changes nothing)
    // when the serial was taken before.
    HRESULT mhReserveExport(const std::wstring& database, int32_t batchId, uint64_t serial,
                            const std::wstring& fileName);
    // The operations that carry `serial`, in queue order.
    HRESULT mhGetReservedOperations(const std::wstring& database, uint64_t serial,
                                    std::vector<SpErpMgrNS::ExportOperation>* operations);
    // Marks the file of `serial` written and its operations exported, in one transaction.
    HRESULT mhConfirmExport(const std::wstring& database, uint64_t serial);
    // Queues one operation (its id is ignored) for its batch, which must exist; E_INVALIDARG
    // when it does not.
    HRESULT mhQueueOperation(const std::wstring& database, const SpErpMgrNS::ExportOperation& operation);
    // Stores the values of one import file, each replacing the value of the same item and
    // name, with the rule and file they came from, all in one transaction.
    HRESULT mhStoreImportValues(const std::wstring& database, int32_t ruleId, const std::wstring& fileName,
                                const std::vector<SpErpMgrNS::ImportValue>& values);

private:
    SpMgr& manager_;
};

// The ERP procedures for one vault database: every call goes to the procedure object with the
// database name the wrapper was made with. The procedure object must outlive the wrapper (the
// caller holds the manager it came from).
class SpErpMgrWrapper {
public:
    SpErpMgrWrapper(SpErpMgr* procedures, std::wstring database)
        : procedures_(procedures), database_(std::move(database)) {}

    const std::wstring& moGetDbName() const { return database_; }

    // E_POINTER when the wrapper has no procedure object.
    HRESULT mhGetImportScripts(std::vector<std::shared_ptr<SpErpMgrNS::ImportScripts>>* scripts) const;
    HRESULT mhGetExportBatches(std::vector<SpErpMgrNS::ExportBatch>* batches) const;
    HRESULT mhCountPendingOperations(int32_t batchId, int64_t* count) const;
    HRESULT mhGetLastExportSerial(uint64_t* serial) const;
    HRESULT mhReserveExport(int32_t batchId, uint64_t serial, const std::wstring& fileName) const;
    HRESULT mhGetReservedOperations(uint64_t serial, std::vector<SpErpMgrNS::ExportOperation>* operations) const;
    HRESULT mhConfirmExport(uint64_t serial) const;
    HRESULT mhQueueOperation(const SpErpMgrNS::ExportOperation& operation) const;
    HRESULT mhStoreImportValues(int32_t ruleId, const std::wstring& fileName,
                                const std::vector<SpErpMgrNS::ImportValue>& values) const;

private:
    SpErpMgr* procedures_;
    std::wstring database_;
};
