#pragma once
// The entry that TesmiraDbServer exports, under this plain name, for outside callers that
// share the service's ERP and stored-procedure libraries: queues one bill-of-materials
// operation for export (ErpExportBatches::mbProcessOperation, whose arguments these are, in
// order) in the database of `wrapper`. 0 only when the operation was queued; E_POINTER for an
// empty wrapper, E_FAIL when it was refused, E_OUTOFMEMORY or E_UNEXPECTED when something
// threw, for no exception leaves it. Uses no state of the service; any thread may call it.
#include <cstdint>
#include <memory>
#include <string>

class SpErpMgrWrapper;

extern "C" __attribute__((visibility("default"))) int32_t ProcessExportedBOM(
    std::shared_ptr<SpErpMgrWrapper> wrapper, int32_t batchId, const std::wstring& parentItem,
    const std::wstring& childItem, int32_t quantity, int32_t position, int32_t level, int32_t kind,
    int64_t documentId);
