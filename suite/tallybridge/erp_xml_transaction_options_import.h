#pragma once
// One import rule of a vault database, checked (table ErpImportRules): its id, name, poll
// frequency in minutes (0: the rule never runs), the folder its files arrive in as the
// database names it, and the mask its file names match ("*.xml" when the database has none).
// A plain value; one thread at a time.
#include <memory>
#include <string>

#include "platform/core/wintypes.h"
#include "suite/querant/sp_erp_records.h"
#include "suite/tallybridge/err_msgs_holder.h"

class ErpXmlTransactionOptionsImport : public nsErpHelpers::ErrMsgsHolder {
public:
    // An empty rule (id 0), which an import run refuses.
    ErpXmlTransactionOptionsImport() = default;

    // Takes the rule of `record`. With `check`, the rule must have an id above 0, a name, a
    // poll frequency of 0 or more, a folder and a mask that is one plain file-name pattern;
    // otherwise E_INVALIDARG with the reasons as messages, and the rule is as it was.
    // E_POINTER for an empty record.
    HRESULT mhAssign(const std::shared_ptr<SpErpMgrNS::ImportScripts>& record, bool check);

    int miGetID() const { return id_; }
    const std::wstring& moGetName() const { return name_; }
    int miGetPollFrequency() const { return pollFrequency_; }
    std::wstring moGetImportFolder() const { return folder_; }
    const std::wstring& moGetFileMask() const { return fileMask_; }

private:
    int id_ = 0;
    std::wstring name_;
    int pollFrequency_ = 0;
    std::wstring folder_;
    std::wstring fileMask_ = L"*.xml";
};
