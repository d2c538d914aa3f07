#pragma once
// The common face of a vault database's two ERP jobs, the export (ErpExport) and the import
// (ErpImport), as the ERP thread drives them. Both are held and destroyed through shared
// pointers of their own type, so the base has no virtual destructor.
#include <memory>
#include <string>

class SpErpMgrWrapper;

class ErpExportImportBase {
public:
    // Loads the database's settings (the export batches, the import rules).
    virtual void mvLoadAndUpdate(const std::shared_ptr<SpErpMgrWrapper>& wrapper) = 0;
    // Runs the due work for the database of `wrapper`, whose vault is named `vault`.
    virtual void mvProcess(const std::shared_ptr<SpErpMgrWrapper>& wrapper, const std::wstring& vault) = 0;
    // True sets the job's stop request, false clears it.
    virtual void mvStopProcessing(bool stop) = 0;

protected:
    ErpExportImportBase() = default;
    ~ErpExportImportBase() = default;
};
