/*
 * Imports the files of one rule into a vault database and sorts them by outcome. mhSetOptions must
 * have accepted a rule, and the folder roots must be set, before mhProcessFiles can get past
 * mhGetValidatedFolder. Each file then goes through examine, read, parse, store and move, in that
 * order, so a file reaches "Done" only after its values were stored. A refused file does not stop
 * the run, but a database failure does.
 */
#include "suite/tallybridge/erp_xml_transactions_import.h"

#include "platform/core/winerror.h"

#include "foundation/errors/error_texts.h"
#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "suite/tallybridge/erp_documents.h"
#include "suite/tallybridge/erp_folder.h"

namespace {

constexpr wchar_t kDoneFolder[] = L"Done";
constexpr wchar_t kErrorFolder[] = L"Error";

}  // namespace

ErpXmlTransactionsImport::ErpXmlTransactionsImport(const std::shared_ptr<SpErpMgrWrapper>& wrapper)
    : wrapper_(wrapper) {}

HRESULT ErpXmlTransactionsImport::mhSetOptions(const ErpXmlTransactionOptionsImport& options) {
    // Clears the last message only; messages collected by earlier steps remain. On a refusal the
    // previously accepted rule stays in force.
    mvStartStep();
    if (!wrapper_) {
        mvAddErrMsg(L"The import run has no database.");
        return E_INVALIDARG;
    }
    if (options.miGetID() <= 0) {
        mvAddErrMsg(L"The import run was given an empty rule.");
        return E_INVALIDARG;
    }
    options_ = options;
    return S_OK;
}

HRESULT ErpXmlTransactionsImport::mhGetValidatedFolder(std::wstring* folder) const {
    mvStartStep();
    if (!folder) return E_POINTER;
    if (options_.miGetID() <= 0) {
        mvAddErrMsg(L"The import run has no rule.");
        return E_INVALIDARG;
    }
    std::wstring resolved, reason;
    if (!tallybridge::ResolveFolder(options_.moGetImportFolder(), roots_, &resolved, &reason)) {
        mvAddErrMsg(reason);
        return E_FAIL;
    }
    *folder = resolved;
    return S_OK;
}

HRESULT ErpXmlTransactionsImport::mhProcessFiles(const std::wstring& vault) {
    std::wstring folder;
    // This call also starts the step, so the messages added below belong to the same one.
    if (HRESULT hr = mhGetValidatedFolder(&folder); FAILED(hr)) return hr;
    // Opened once: every later step works through it, so a rename above cannot redirect one.
    tallybridge::ErpFolder opened;
    std::vector<std::wstring> names;
    std::wstring reason;
    // mbList runs only if mbOpen succeeded, so reason holds the text of whichever failed.
    if (!opened.mbOpen(folder, &reason) || !opened.mbList(options_.moGetFileMask(), &names, &reason)) {
        mvAddErrMsg(reason);
        return E_FAIL;
    }
    bool allImported = true;
    for (const std::wstring& name : names) {
        // Links, folders, pipes and devices are not import files, and are left where they are.
        if (opened.meExamine(name) != tallybridge::ErpFolder::Entry::kRegularFile) continue;
        std::string bytes;
        std::vector<SpErpMgrNS::ImportValue> values;
        if (!opened.mbRead(name, tallybridge::kMaxImportFileBytes, &bytes, &reason)) {
            // Replaced by something else since it was examined: left alone like it.
            if (opened.meExamine(name) != tallybridge::ErpFolder::Entry::kRegularFile) continue;
        } else if (tallybridge::ParseImportDocument(bytes, vault, &values, &reason)) {
            // Stored before the move: a crash in between leaves the file in place to be imported
            // again, whereas the reverse order could lose its values.
            if (HRESULT hr = wrapper_->mhStoreImportValues(options_.miGetID(), name, values); FAILED(hr)) {
                mvAddErrMsg(platform::WFormat(L"The values of the import file \"%s\" cannot be stored in database "
                                              L"\"%s\". Error 0x%08X: %s",
                                              name, wrapper_->moGetDbName(), static_cast<unsigned>(hr),
                                              GetErrorText(hr)));
                // Files already handled stay in their subfolders; this one and those after it stay
                // for a later run.
                return hr;
            }
            if (!opened.mbMoveInto(name, kDoneFolder, &reason)) {
                // The values are in; a later run stores the same values again, which changes nothing.
                mvAddErrMsg(L"The import file \"" + name + L"\" was imported, but " + reason);
                // The result becomes S_FALSE although the values are stored, because the file is
                // still in the folder and will be taken again.
                allImported = false;
            }
            continue;
        }
        // Reached by a failed read of a file that is still regular, or by a failed parse; reason
        // holds the text of either.
        allImported = false;
        std::wstring moved;
        // A separate string keeps the refusal reason from being overwritten; a failed move is
        // added to it, so the file still gets a single message.
        if (!opened.mbMoveInto(name, kErrorFolder, &moved)) reason += L" " + moved;
        mvAddErrMsg(L"The import file \"" + name + L"\" was refused: " + reason);
    }
    return allImported ? S_OK : S_FALSE;
}
