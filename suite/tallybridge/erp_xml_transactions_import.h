#pragma once
// One import run of one rule for one vault database: the folder is opened once, and the
// regular files in it whose names match the rule's mask are taken in name order, each read
// whole (format in tallybridge.h) and its values stored in the database in one transaction;
// after the commit the file moves to the folder's "Done/". A file too large, changed while
// read, not well-formed, with a document type declaration, for another vault or off the format
// stores nothing and moves to "Error/" with one message; the other files go on. A file whose
// values the database refuses stays where it is, and the run ends there. Entries that are not
// regular files (links, folders, pipes, devices) and names that begin with '.' are left alone.
// Every step goes through the opened folder (erp_folder.h), and messages name only entries of
// it.
//
// Messages are collected as in ErrMsgsHolder: each of the three operations is one step. One
// thread at a time.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/wintypes.h"
#include "suite/querant/sp_erp_mgr.h"
#include "suite/tallybridge/erp_xml_transaction_options_import.h"

class ErpXmlTransactionsImport : public nsErpHelpers::ErrMsgsHolder {
public:
    // Works on the database of `wrapper`; it keeps the wrapper.
    explicit ErpXmlTransactionsImport(const std::shared_ptr<SpErpMgrWrapper>& wrapper);

    // The folders (absolute) under which the rule's folder must lie; none until this is called,
    // and with none every folder is refused.
    void mvSetFolderRoots(std::vector<std::wstring> roots) { roots_ = std::move(roots); }

    // Takes the rule to run. E_INVALIDARG (with a message) for an empty rule (id 0) or a run
    // without a database.
    HRESULT mhSetOptions(const ErpXmlTransactionOptionsImport& options);

    // The rule's folder resolved (see erp_folder.h) into `*folder`; E_INVALIDARG without a
    // rule, E_POINTER for a null output, E_FAIL with the reason as a message when the folder
    // is relative, missing, not a directory or outside every folder root.
    HRESULT mhGetValidatedFolder(std::wstring* folder) const;

    // Runs the rule's files for `vault`. S_OK when every file was imported; S_FALSE when some
    // went to "Error/" (one message each); a failure code when the folder cannot be had or
    // read, or the database refused a file.
    HRESULT mhProcessFiles(const std::wstring& vault);

private:
    std::shared_ptr<SpErpMgrWrapper> wrapper_;
    ErpXmlTransactionOptionsImport options_;
    std::vector<std::wstring> roots_;
};
