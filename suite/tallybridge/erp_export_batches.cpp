/*
 * Turns queued operations into numbered export files, one batch at a time, and picks up after a
 * run that broke off. mbProcessBatches first has mbConfirmWrittenFile settle the last serial, then
 * meRunBatch takes each enabled batch through count, folder check, serial, reservation, file and
 * confirm, in that order. The database links one run to the next: a reservation without a confirm
 * tells the next run which file to look for. mbLoadFromDb and the folder roots must come first, or
 * no batch is exported. Failures become messages, and RunResult decides whether the next batch may
 * still run.
 */
#include "suite/tallybridge/erp_export_batches.h"

#include <algorithm>

#include "foundation/errors/error_texts.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "suite/tallybridge/erp_documents.h"
#include "suite/tallybridge/erp_folder.h"

namespace {

// Counted in wchar_t units: 255 pass, 256 are refused.
constexpr size_t kMaxItemChars = 255;

// With the stem "Main" and serial 12 the name is "Main_12.xml". mbConfirmWrittenFile finds the
// file of an earlier run by building this name again, so after a change of the pattern an
// unconfirmed file would no longer be found and its operations would go out twice.
std::wstring ExportFileName(const std::wstring& vault, uint64_t serial) {
    return tallybridge::FileNameStem(vault) + L"_" + std::to_wstring(serial) + L".xml";
}

// How the messages about a batch begin.
std::wstring BatchLabel(const SpErpMgrNS::ExportBatch& batch) {
    return L"Export batch " + std::to_wstring(batch.id) + L" (\"" + batch.name + L"\"):";
}

}  // namespace

ErpExportBatches::ErpExportBatches(const std::shared_ptr<SpErpMgrWrapper>& wrapper) : wrapper_(wrapper) {}

// `what` has to be a finished sentence, since the code and its text follow it: "... cannot be
// read. Error 0x8007000E: ..." for E_OUTOFMEMORY.
void ErpExportBatches::mvAddFailure(const std::wstring& what, HRESULT hr) {
    mvAddErrMsg(platform::WFormat(L"%s Error 0x%08X: %s", what, static_cast<unsigned>(hr),
                                  GetErrorText(hr)));
}

bool ErpExportBatches::mbLoadFromDb() {
    mvStartStep();
    if (!wrapper_) {
        mvAddErrMsg(L"The export batches have no database.");
        return false;
    }
    // Read into a local, so that a failure cannot leave batches_ half filled.
    std::vector<SpErpMgrNS::ExportBatch> read;
    if (HRESULT hr = wrapper_->mhGetExportBatches(&read); FAILED(hr)) {
        mvAddFailure(L"The export batches of database \"" + wrapper_->moGetDbName() + L"\" cannot be read.", hr);
        return false;
    }
    batches_ = std::move(read);
    return true;
}

size_t ErpExportBatches::muRemoveInterruptedWrites() const {
    size_t removed = 0;
    std::vector<std::wstring> done;
    for (const SpErpMgrNS::ExportBatch& batch : batches_) {
        std::wstring folder, reason;
        // A folder that does not resolve under the roots is passed over without a message;
        // meRunBatch reports it when the batch is due.
        if (!tallybridge::ResolveFolder(batch.outputFolder, roots_, &folder, &reason)) continue;
        // Batches may share an output folder. The resolved path is noted before the folder is
        // opened, so one that cannot be opened is not tried again for the next batch.
        if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
        done.push_back(folder);
        tallybridge::ErpFolder opened;
        if (opened.mbOpen(folder, &reason)) removed += opened.muRemoveInterruptedWrites();
    }
    return removed;
}

bool ErpExportBatches::mbProcessBatches(const std::wstring& vault, uint64_t* serial) {
    mvStartStep();
    // Serial 0 is refused because mbConfirmWrittenFile reads 0 as "no serial given yet".
    if (!wrapper_ || !serial || *serial == 0) {
        mvAddErrMsg(L"The export run has no database or no serial number to start from.");
        return false;
    }
    // This has to come before any new serial is taken: a higher one would hide the unconfirmed
    // file, as only the highest is examined.
    if (!mbConfirmWrittenFile(vault)) return false;
    bool ok = true;
    for (const SpErpMgrNS::ExportBatch& batch : batches_) {
        if (mbStopRequested()) break;
        if (!batch.enabled) continue;
        const RunResult result = meRunBatch(vault, batch, serial);
        // After kFailed the loop goes on, so one batch with a bad folder does not hold up the
        // others; the result is false all the same.
        if (result == RunResult::kDone) continue;
        ok = false;
        // A file may be on disk whose operations are not marked exported: nothing new is
        // numbered until a later run has confirmed it.
        if (result == RunResult::kFileUnconfirmed) break;
    }
    return ok;
}

bool ErpExportBatches::mbConfirmWrittenFile(const std::wstring& vault) {
    // Every run stops at a file it could not confirm, so only the database's last serial can
    // be one whose file is written and whose operations still wait.
    uint64_t last = 0;
    if (HRESULT hr = wrapper_->mhGetLastExportSerial(&last); FAILED(hr)) {
        mvAddFailure(L"The last serial number cannot be read.", hr);
        return false;
    }
    if (last == 0) return true;
    std::vector<SpErpMgrNS::ExportOperation> operations;
    if (HRESULT hr = wrapper_->mhGetReservedOperations(last, &operations); FAILED(hr)) {
        mvAddFailure(L"The operations of serial number " + std::to_wstring(last) + L" cannot be read.", hr);
        return false;
    }
    // No operation waits under this serial, so there is nothing left to confirm.
    if (operations.empty()) return true;
    // The first operation speaks for all of them, because meRunBatch reserves a serial for a
    // single batch.
    const auto batch = std::find_if(batches_.begin(), batches_.end(), [&](const SpErpMgrNS::ExportBatch& b) {
        return b.id == operations.front().batchId;
    });
    // Without its batch or its folder no file of the serial can be had: its operations go out
    // under a new serial.
    if (batch == batches_.end()) return true;
    std::wstring folder, reason;
    if (!tallybridge::ResolveFolder(batch->outputFolder, roots_, &folder, &reason)) return true;
    std::string expected;
    // The expected bytes are made anew from the database and compared with the file. This works
    // only while BuildExportDocument gives the same bytes for the same input; a time of writing in
    // the document, for example, would make each comparison fail and send the operations out
    // again.
    if (!tallybridge::BuildExportDocument(vault, *batch, last, operations, &expected, &reason)) return true;
    const std::wstring label = BatchLabel(*batch);
    const std::wstring fileName = ExportFileName(vault, last);
    tallybridge::ErpFolder opened;
    if (!opened.mbOpen(folder, &reason)) {
        mvAddErrMsg(label + L" " + reason);
        return false;
    }
    switch (opened.meExamine(fileName)) {
        case tallybridge::ErpFolder::Entry::kMissing:
        case tallybridge::ErpFolder::Entry::kOther:
            return true;
        // Unlike a missing file, this leaves open whether the operations were already exported, so
        // the run must not number anything.
        case tallybridge::ErpFolder::Entry::kUnknown:
            mvAddErrMsg(label + L" the file \"" + fileName + L"\" cannot be examined.");
            return false;
        case tallybridge::ErpFolder::Entry::kRegularFile:
            break;
    }
    std::string bytes;
    bool tooLarge = false;
    // The expected size is the limit for the read. A longer file cannot be the same one, so
    // `tooLarge` means a foreign file and not a failure.
    if (!opened.mbRead(fileName, expected.size(), &bytes, &reason, &tooLarge)) {
        if (tooLarge) return true;
        mvAddErrMsg(label + L" " + reason);
        return false;
    }
    // A file of that name that is not the one these operations make is not theirs.
    if (bytes != expected) return true;
    if (HRESULT hr = wrapper_->mhConfirmExport(last); FAILED(hr)) {
        mvAddFailure(label + L" the file \"" + fileName + L"\" was written, but its operations cannot be marked exported.",
                     hr);
        return false;
    }
    return true;
}

ErpExportBatches::RunResult ErpExportBatches::meRunBatch(const std::wstring& vault,
                                                         const SpErpMgrNS::ExportBatch& batch, uint64_t* serial) {
    const std::wstring label = BatchLabel(batch);
    int64_t pending = 0;
    // Counted first, so that an empty queue uses up no serial and needs no usable folder.
    if (HRESULT hr = wrapper_->mhCountPendingOperations(batch.id, &pending); FAILED(hr)) {
        mvAddFailure(label + L" its queue cannot be read.", hr);
        return RunResult::kFailed;
    }
    if (pending == 0) return RunResult::kDone;
    std::wstring folder, reason;
    // The file is written through the folder opened here, so a rename above it cannot move the
    // write out of the checked folder.
    tallybridge::ErpFolder opened;
    // Checked before a serial is taken, so a batch with a bad folder can fail on every run without
    // using up numbers.
    if (!tallybridge::ResolveFolder(batch.outputFolder, roots_, &folder, &reason) || !opened.mbOpen(folder, &reason)) {
        mvAddErrMsg(label + L" " + reason);
        return RunResult::kFailed;
    }
    uint64_t last = 0;
    if (HRESULT hr = wrapper_->mhGetLastExportSerial(&last); FAILED(hr)) {
        mvAddFailure(label + L" the last serial number cannot be read.", hr);
        return RunResult::kFailed;
    }
    // The larger number wins. With *serial at 5 and 7 as the database's last, 8 is taken and
    // *serial becomes 9; with *serial at 12, 12 is taken and a gap remains.
    const uint64_t taken = std::max(*serial, last + 1);
    const std::wstring fileName = ExportFileName(vault, taken);
    *serial = taken + 1;
    // Called before the reservation: a crash between the two skips a number, whereas the reverse
    // order could leave the caller's stored number behind the database's.
    if (serialHook_) serialHook_(*serial);
    if (HRESULT hr = wrapper_->mhReserveExport(batch.id, taken, fileName); FAILED(hr)) {
        mvAddFailure(label + L" serial number " + std::to_wstring(taken) + L" cannot be recorded.", hr);
        return RunResult::kFailed;
    }
    std::vector<SpErpMgrNS::ExportOperation> operations;
    // Read back after the reservation rather than before it, so the file holds exactly the
    // operations recorded under this serial.
    if (HRESULT hr = wrapper_->mhGetReservedOperations(taken, &operations); FAILED(hr)) {
        mvAddFailure(label + L" the operations of serial number " + std::to_wstring(taken) + L" cannot be read.", hr);
        return RunResult::kFailed;
    }
    // Another writer exported them between the count and the reservation: the serial stays
    // used, with no file.
    if (operations.empty()) return RunResult::kDone;
    std::string bytes;
    if (!tallybridge::BuildExportDocument(vault, batch, taken, operations, &bytes, &reason)) {
        mvAddErrMsg(label + L" " + reason);
        return RunResult::kFailed;
    }
    // Used in messages only; the write itself goes through the opened folder.
    const std::wstring path = folder + L"/" + fileName;
    if (DWORD e = platform::CreateFileExclusive(opened.moReachingPath() + "/" + platform::ToUtf8(fileName), bytes, 0644);
        e != ERROR_SUCCESS) {
        mvAddErrMsg(platform::WFormat(L"%s the file \"%s\" cannot be written (error %u: %s).", label, path, e,
                                      GetSystemErrorText(e)));
        // Someone else's file holds the name; or the write failed and left nothing, or it failed
        // late (the folder's sync) with the file in place, which only a later run may confirm.
        if (e == ERROR_FILE_EXISTS) return RunResult::kFailed;
        // Only a name known to be missing counts as a plain failure. If the entry is there or
        // cannot be examined, the run stops, since a further serial would put this one out of
        // reach of mbConfirmWrittenFile.
        return opened.meExamine(fileName) == tallybridge::ErpFolder::Entry::kMissing ? RunResult::kFailed
                                                                                      : RunResult::kFileUnconfirmed;
    }
    if (HRESULT hr = wrapper_->mhConfirmExport(taken); FAILED(hr)) {
        mvAddFailure(label + L" the file \"" + path + L"\" was written, but its operations cannot be marked exported.",
                     hr);
        return RunResult::kFileUnconfirmed;
    }
    return RunResult::kDone;
}

bool ErpExportBatches::mbProcessOperation(int32_t batchId, const std::wstring& parentItem,
                                          const std::wstring& childItem, int32_t quantity, int32_t position,
                                          int32_t level, int32_t kind, int64_t documentId) {
    mvStartStep();
    if (!wrapper_) {
        mvAddErrMsg(L"The export batches have no database.");
        return false;
    }
    if (parentItem.empty() || childItem.empty() || parentItem.size() > kMaxItemChars ||
        childItem.size() > kMaxItemChars) {
        mvAddErrMsg(L"An operation needs both item numbers, each of 1 to 255 characters.");
        return false;
    }
    SpErpMgrNS::ExportOperation operation;
    // The id stays 0, as the database gives it. The batch number is not looked up in batches_, so
    // operations can be queued without mbLoadFromDb.
    operation.batchId = batchId;
    operation.kind = kind;
    operation.parentItem = parentItem;
    operation.childItem = childItem;
    operation.quantity = quantity;
    operation.position = position;
    operation.level = level;
    operation.documentId = documentId;
    if (HRESULT hr = wrapper_->mhQueueOperation(operation); FAILED(hr)) {
        mvAddFailure(L"The operation cannot be queued for export batch " + std::to_wstring(batchId) + L".", hr);
        return false;
    }
    return true;
}
