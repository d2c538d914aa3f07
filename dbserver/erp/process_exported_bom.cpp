/*
 * Wraps one batch operation in a C entry point that turns its boolean result and its exceptions
 * into Win32-style codes.
 */
#include "dbserver/erp/process_exported_bom.h"

#include <new>

#include "platform/core/winerror.h"
#include "suite/tallybridge/tallybridge.h"

extern "C" int32_t ProcessExportedBOM(std::shared_ptr<SpErpMgrWrapper> wrapper, int32_t batchId,
                                      const std::wstring& parentItem, const std::wstring& childItem, int32_t quantity,
                                      int32_t position, int32_t level, int32_t kind, int64_t documentId) {
    if (!wrapper) return E_POINTER;
    try {
        // Built inside the try, so that an exception from the constructor also becomes a return
        // code. The batch object lives for this one call.
        ErpExportBatches batches(wrapper);
        return batches.mbProcessOperation(batchId, parentItem, childItem, quantity, position, level, kind, documentId)
                   ? 0
                   : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
