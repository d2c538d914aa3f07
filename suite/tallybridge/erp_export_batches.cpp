#include "suite/tallybridge/erp_export_batches.h"

#include <algorithm>

#include "foundation/errors/error_texts.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "suite/tallybridge/erp_documents.h"
#include "suite/tallybridge/erp_folder.h"

namespace {

constexpr size_t kMaxItemChars = 255;

}  // namespace

ErpExportBatches::ErpExportBatches(const std::shared_ptr<SpErpMgrWrapper>& wrapper) : wrapper_(wrapper) {}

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
    std::vector<SpErpMgrNS::ExportBatch> read;
    if (HRESULT hr = wrapper_->mhGetExportBatches(&read); FAILED(hr)) {
        mvAddFailure(L"The export batches of database \"" + wrapper_->moGetDbName() + L"\" cannot be read.", hr);
        return false;
    }
    batches_ = std::move(read);
    return true;
}

bool ErpExportBatches::mbProcessBatches(const std::wstring& vault, uint64_t* serial) {
    mvStartStep();
    if (!wrapper_ || !serial || *serial == 0) {
        mvAddErrMsg(L"The export run has no database or no serial number to start from.");
        return false;
    }
    bool ok = true;
    for (const SpErpMgrNS::ExportBatch& batch : batches_) {
        if (mbStopRequested()) break;
        if (!batch.enabled) continue;
        if (!mbRunBatch(vault, batch, serial)) ok = false;
    }
    return ok;
}

bool ErpExportBatches::mbRunBatch(const std::wstring& vault, const SpErpMgrNS::ExportBatch& batch,
                                  uint64_t* serial) {
    const std::wstring label = L"Export batch " + std::to_wstring(batch.id) + L" (\"" + batch.name + L"\"):";
    int64_t pending = 0;
    if (HRESULT hr = wrapper_->mhCountPendingOperations(batch.id, &pending); FAILED(hr)) {
        mvAddFailure(label + L" its queue cannot be read.", hr);
        return false;
    }
    if (pending == 0) return true;
    std::wstring folder, reason;
    if (!tallybridge::ResolveFolder(batch.outputFolder, roots_, &folder, &reason)) {
        mvAddErrMsg(label + L" " + reason);
        return false;
    }
    uint64_t last = 0;
    if (HRESULT hr = wrapper_->mhGetLastExportSerial(&last); FAILED(hr)) {
        mvAddFailure(label + L" the last serial number cannot be read.", hr);
        return false;
    }
    const uint64_t taken = std::max(*serial, last + 1);
    const std::wstring fileName = tallybridge::FileNameStem(vault) + L"_" + std::to_wstring(taken) + L".xml";
    *serial = taken + 1;
    if (serialHook_) serialHook_(*serial);
    if (HRESULT hr = wrapper_->mhReserveExport(batch.id, taken, fileName); FAILED(hr)) {
        mvAddFailure(label + L" serial number " + std::to_wstring(taken) + L" cannot be recorded.", hr);
        return false;
    }
    std::vector<SpErpMgrNS::ExportOperation> operations;
    if (HRESULT hr = wrapper_->mhGetReservedOperations(taken, &operations); FAILED(hr)) {
        mvAddFailure(label + L" the operations of serial number " + std::to_wstring(taken) + L" cannot be read.", hr);
        return false;
    }
    // Another writer exported them between the count and the reservation: the serial stays
    // used, with no file.
    if (operations.empty()) return true;
    std::string bytes;
    if (!tallybridge::BuildExportDocument(vault, batch, taken, operations, &bytes, &reason)) {
        mvAddErrMsg(label + L" " + reason);
        return false;
    }
    const std::wstring path = folder + L"/" + fileName;
    if (DWORD e = platform::CreateFileExclusive(platform::ToUtf8(path), bytes, 0644); e != ERROR_SUCCESS) {
        mvAddErrMsg(platform::WFormat(L"%s the file \"%s\" cannot be written (error %u: %s).", label, path, e,
                                      GetSystemErrorText(e)));
        return false;
    }
    if (HRESULT hr = wrapper_->mhConfirmExport(taken); FAILED(hr)) {
        mvAddFailure(label + L" the file \"" + path + L"\" was written, but its operations cannot be marked exported.",
                     hr);
        return false;
    }
    return true;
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
