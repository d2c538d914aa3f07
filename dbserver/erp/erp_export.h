#pragma once
// The export half of a vault database's ERP work: its export batches (ErpExportBatches),
// loaded from the database and run with the serial number kept in the registry value
// "ErpExportSerialNumber".
//
// A run takes the larger of the registry's number (a missing value or 0 counts as 1) and the
// next number this process has used, so a failed registry write never leads to a number used
// twice; every number taken is written to the registry before anything carries it. A value
// that cannot be read (the key cannot be opened, another type or size) skips the run and
// leaves the value as it is. A batch whose output folder does not lie under one of the ERP
// folder roots (erp_folder_roots.h) fails without taking a serial.
//
// Failures are reported once per streak: a load failure, a run failure and an unreadable
// serial each give one error event until that operation succeeds again. Used on the ERP
// thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "dbserver/erp/erp_export_import_base.h"
#include "platform/core/wintypes.h"

class ErpExportBatches;

class ErpExport : public ErpExportImportBase {
public:
    ErpExport();
    virtual ~ErpExport();

    // Without a database name in `wrapper`: nothing. Makes the batches object for the first
    // named wrapper and keeps it, then reads the batches. After the first read that succeeds,
    // removes the temporary files that a killed export left in the batches' output folders. The batches always work through the
    // wrapper of the call (load or run), never through one of an earlier pass.
    void mvLoadAndUpdate(const std::shared_ptr<SpErpMgrWrapper>& wrapper) override;
    // Runs the batches when there is a batches object and `wrapper` names a database.
    void mvProcess(const std::shared_ptr<SpErpMgrWrapper>& wrapper, const std::wstring& vault) override;
    // Sets or clears the batches' stop request; nothing without a batches object.
    void mvStopProcessing(bool stop) override;

    // The next serial number this process will use at the least (0 before any run took one).
    static uint64_t muiNextSerialInProcess();

private:
    enum Operation : int32_t { kLoad = 0, kProcess = 1, kReadSerial = 2 };
    using ErrorKey = std::tuple<int32_t, HRESULT, std::wstring>;

    uint64_t& mpoGetErrorCount(int32_t operation, HRESULT hr, const std::wstring& text);
    void mvClearErrors(int32_t operation);

    std::shared_ptr<ErpExportBatches> batches_;
    bool cleanedUp_ = false;
    std::map<ErrorKey, uint64_t> errors_;
};
