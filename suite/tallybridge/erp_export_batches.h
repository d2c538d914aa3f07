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
// exported (the confirm).
//
// An operation goes out in one file only. A run that cannot write or confirm a file stops
// there and numbers nothing more, so the database's last serial is the only one whose file
// can be on disk with its operations unconfirmed. Every run therefore starts by looking at
// that serial: when its operations still wait and its folder holds their file, whole and
// exactly as they make it, they are confirmed with that file and serial, and until that
// succeeds the run numbers nothing. Only operations whose file is not there (a failure or a
// crash before it got its name, or a file taken away before the confirm) go out again, in a
// later file under a new serial.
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

    // Removes from the output folder of every batch read (enabled or not, under the folder
    // roots) the temporary files that an export file's write leaves when the process is killed
    // during it (platform::IsAtomicWriteTempName); nothing else. Gives the count removed.
    // Only while no export file of these folders is being written.
    size_t muRemoveInterruptedWrites() const;

    // Runs every enabled batch, in id order, that has queued operations, as described above,
    // for the vault named `vault`. `*serial` (at least 1) is the number to continue from; it
    // is left one above the last number taken. True when every batch that was due ran.
    // A run that cannot write or confirm a file runs no further batch.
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
    enum class RunResult { kDone, kFailed, kFileUnconfirmed };

    // Confirms the file of the last serial when it is written and its operations wait (see
    // above); false when the run must number nothing.
    bool mbConfirmWrittenFile(const std::wstring& vault);
    RunResult meRunBatch(const std::wstring& vault, const SpErpMgrNS::ExportBatch& batch, uint64_t* serial);
    void mvAddFailure(const std::wstring& what, HRESULT hr);

    std::shared_ptr<SpErpMgrWrapper> wrapper_;
    std::vector<SpErpMgrNS::ExportBatch> batches_;
    std::function<void(uint64_t)> serialHook_;
    std::vector<std::wstring> roots_;
};
