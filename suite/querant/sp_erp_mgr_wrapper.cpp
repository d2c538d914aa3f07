/*
 * Forwards each ERP call to the procedure object with the stored database name put in front of the
 * caller's arguments, so code that works on one vault names its database once. Without a procedure
 * object a call ends before any output is touched; otherwise the procedure's HRESULT comes back
 * unchanged. The methods are const because they change neither the pointer nor the name, although
 * the calls behind them may write to the database.
 */
#include "suite/querant/sp_erp_mgr.h"

#include "platform/core/winerror.h"

HRESULT SpErpMgrWrapper::mhGetImportScripts(std::vector<std::shared_ptr<SpErpMgrNS::ImportScripts>>* scripts) const {
    // E_POINTER is also the procedure's own answer to a null output, so the code alone does not
    // tell the two cases apart.
    return procedures_ ? procedures_->mhGetImportScripts(database_, scripts) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhGetExportBatches(std::vector<SpErpMgrNS::ExportBatch>* batches) const {
    return procedures_ ? procedures_->mhGetExportBatches(database_, batches) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhCountPendingOperations(int32_t batchId, int64_t* count) const {
    return procedures_ ? procedures_->mhCountPendingOperations(database_, batchId, count) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhGetLastExportSerial(uint64_t* serial) const {
    return procedures_ ? procedures_->mhGetLastExportSerial(database_, serial) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhReserveExport(int32_t batchId, uint64_t serial, const std::wstring& fileName) const {
    return procedures_ ? procedures_->mhReserveExport(database_, batchId, serial, fileName) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhGetReservedOperations(uint64_t serial,
                                                 std::vector<SpErpMgrNS::ExportOperation>* operations) const {
    return procedures_ ? procedures_->mhGetReservedOperations(database_, serial, operations) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhConfirmExport(uint64_t serial) const {
    return procedures_ ? procedures_->mhConfirmExport(database_, serial) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhQueueOperation(const SpErpMgrNS::ExportOperation& operation) const {
    return procedures_ ? procedures_->mhQueueOperation(database_, operation) : E_POINTER;
}

HRESULT SpErpMgrWrapper::mhStoreImportValues(int32_t ruleId, const std::wstring& fileName,
                                             const std::vector<SpErpMgrNS::ImportValue>& values) const {
    return procedures_ ? procedures_->mhStoreImportValues(database_, ruleId, fileName, values) : E_POINTER;
}
