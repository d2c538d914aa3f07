#pragma once
// The records the stored-procedure library's ERP procedures (SpErpMgr, procedure object 61)
// hand out and take. Plain values; the caller owns what it receives.
#include <cstddef>
#include <cstdint>
#include <string>

namespace SpErpMgrNS {

// One import rule of a vault database (table ErpImportRules). The rule id is the int32 at the
// start of the record and the rule name the NUL-terminated wide text right after it; the
// other members follow. A missing file mask is an empty text.
struct ImportScripts {
    static constexpr size_t kNameChars = 260;
    int32_t id = 0;
    wchar_t name[kNameChars] = {};
    int32_t pollFrequency = 0;
    std::wstring folder;
    std::wstring fileMask;
};
static_assert(offsetof(ImportScripts, name) == 4);

// One export batch (table ErpExportBatches).
struct ExportBatch {
    int32_t id = 0;
    std::wstring name;
    std::wstring outputFolder;
    bool enabled = false;
};

// One queued export operation (table ErpExportQueue): a bill-of-materials line of a vault
// document. `id` is given by the database when the row is queued.
struct ExportOperation {
    int64_t id = 0;
    int32_t batchId = 0;
    int32_t kind = 0;
    std::wstring parentItem;
    std::wstring childItem;
    int32_t quantity = 0;
    int32_t position = 0;
    int32_t level = 0;
    int64_t documentId = 0;
};

// One imported value (table ErpImportValues): the value named `name` of the ERP item `item`.
struct ImportValue {
    std::wstring item;
    std::wstring name;
    std::wstring value;
};

}  // namespace SpErpMgrNS
