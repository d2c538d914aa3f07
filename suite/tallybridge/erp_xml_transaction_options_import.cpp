/*
 * Turns an import rule record into a plain rule object: name and mask are prepared first, then
 * checked on request, and the members are written last, so a refused record leaves the former rule
 * whole.
 */
#include "suite/tallybridge/erp_xml_transaction_options_import.h"

#include <cwchar>

#include "platform/core/winerror.h"

HRESULT ErpXmlTransactionOptionsImport::mhAssign(const std::shared_ptr<SpErpMgrNS::ImportScripts>& record,
                                                 bool check) {
    mvStartStep();
    if (!record) {
        mvAddErrMsg(L"The import rule has no record.");
        return E_POINTER;
    }
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    const std::wstring name(record->name, ::wcsnlen(record->name, SpErpMgrNS::ImportScripts::kNameChars));
    const std::wstring mask = record->fileMask.empty() ? std::wstring(L"*.xml") : record->fileMask;
    if (check) {
        const std::wstring rule = L"Import rule " + std::to_wstring(record->id) + L": ";
        bool usable = true;
        // Collects reasons instead of returning at the first: a record with id 0 and no folder
        // gives two messages.
        auto refuse = [&](const std::wstring& reason) {
            mvAddErrMsg(rule + reason);
            usable = false;
        };
        if (record->id <= 0) refuse(L"its id is not above 0.");
        if (name.empty()) refuse(L"it has no name.");
        if (record->pollFrequency < 0) refuse(L"its poll frequency is below 0.");
        if (record->folder.empty()) refuse(L"it has no import folder.");
        if (mask == L"." || mask == L".." || mask.find(L'/') != std::wstring::npos ||
            mask.find(L'\0') != std::wstring::npos)
            refuse(L"its file mask \"" + mask + L"\" is not a plain file-name pattern.");
        if (!usable) return E_INVALIDARG;
    }
    // Without `check` the values arrive here unexamined, apart from the default mask.
    id_ = record->id;
    name_ = name;
    pollFrequency_ = record->pollFrequency;
    folder_ = record->folder;
    fileMask_ = mask;
    return S_OK;
}
