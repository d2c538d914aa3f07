#pragma once
// The export batches of one vault database and their runs. A batch (table ErpExportBatches)
// names an output folder; operations are queued for it (mbProcessOperation, table
// ErpExportQueue), and each run of an enabled batch with queued operations writes them into
// one new export file "<vault>_<serial>.xml" in its folder (format in tallybridge.h) and marks
// them exported.
//
// Serial numbers are never given twice: each run takes the larger of the caller's number and
// one above the highest the database has given, reports the next free number through the
// serial hook before anything carries the taken one, records it in the database (table
// ErpExportFiles, where it is unique) together with the operations it is for, and only then
// writes the file (whole or not at all, never over an existing file) and marks the operations
// exported. After a failure or a crash at any step the operations are still queued and go out
// in a later run under a new serial; a file may then hold operations that a file with a lower
// serial held before, but no two files carry one serial.
//
// Failures are collected as messages (ErrMsgsHolder); a stop request (ProcessTerminator) lets
// the batch that runs finish and starts no other. One thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "suite/querant/sp_erp_mgr.h"
#include "suite/tallybridge/err_msgs_holder.h"
#include "suite/tallybridge/process_terminator.h"

class ErpExportBatches : public nsErpHelpers::ErrMsgsHolder, public nsErpHelpers::ProcessTerminator {
public:
    // Works on the database of `wrapper`; it keeps the wrapper until mvUseWrapper.
    explicit ErpExportBatches(const std::shared_ptr<SpErpMgrWrapper>& wrapper);

    // Works through `wrapper` (for the same database) from now on, so that a procedure object
    // of a manager given back since is never used again. An empty wrapper changes nothing.
    void mvUseWrapper(const std::shared_ptr<SpErpMgrWrapper>& wrapper) {
        if (wrapper) wrapper_ = wrapper;
    }

    // The folders (absolute) under which a batch's output folder must lie; none until this is
    // called, and with none every batch is refused before it takes a serial.
    void mvSetFolderRoots(std::vector<std::wstring> roots) { roots_ = std::move(roots); }

    // Reads the database's batches. On failure the batches read before stay.
    bool mbLoadFromDb();

    // Runs every enabled batch, in id order, that has queued operations, as described above,
    // for the vault named `vault`. `*serial` (at least 1) is the number to continue from; it
    // is left one above the last number taken. True when every batch that was due ran.
    bool mbProcessBatches(const std::wstring& vault, uint64_t* serial);

    // Queues one operation for the batch `batchId`: a line of a bill of materials, the
    // component `childItem` of the assembly `parentItem` with its quantity, position and
    // level, of kind `kind` (the caller's code for added, changed, removed...) from the vault
    // document `documentId`. True when it was queued; the batch must exist and both items must
    // be 1 to 255 characters.
    bool mbProcessOperation(int32_t batchId, const std::wstring& parentItem, const std::wstring& childItem,
                            int32_t quantity, int32_t position, int32_t level, int32_t kind, int64_t documentId);

    // Called with the next free serial number each time a run takes one, before the database
    // or a file carries the taken number, so the caller can make it durable.
    void mvSetSerialHook(std::function<void(uint64_t next)> hook) { serialHook_ = std::move(hook); }

private:
    bool mbRunBatch(const std::wstring& vault, const SpErpMgrNS::ExportBatch& batch, uint64_t* serial);
    void mvAddFailure(const std::wstring& what, HRESULT hr);

    std::shared_ptr<SpErpMgrWrapper> wrapper_;
    std::vector<SpErpMgrNS::ExportBatch> batches_;
    std::function<void(uint64_t)> serialHook_;
    std::vector<std::wstring> roots_;
};
