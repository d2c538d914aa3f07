#pragma once
// The import half of a vault database's ERP work: its import rules, each run through the ERP
// library (ErpXmlTransactionsImport) every `poll frequency` minutes of the tick count. A rule
// that is new, or whose folder changed, is due at once; a reloaded rule with the same folder
// keeps its schedule; frequency 0 never runs. Within one pass a folder is handled by the
// first rule (in id order) that validates to it. A rule's folder is used only when it lies
// under one of the ERP folder roots (erp_folder_roots.h); one outside them fails its folder
// check like a folder that cannot be found.
//
// Failures are counted per key and reported once per streak: reading the rule list (0, 0,
// code), loading one rule (rule id, 1, code) and a rule's runs (rule id, code); a successful
// read, load or run clears its cells. Used on the ERP thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "dbserver/erp/erp_export_import_base.h"
#include "platform/core/wintypes.h"

class ErpXmlTransactionOptionsImport;

class ErpImport : public ErpExportImportBase {
public:
    struct Rule {
        DWORD lastRun = 0;      // GetTickCount() at the last start
        bool neverRun = true;   // due at once, whatever the tick count
        std::shared_ptr<ErpXmlTransactionOptionsImport> options;
    };
    using Rules = std::map<int32_t, Rule>;

    ErpImport();
    virtual ~ErpImport();

    // Reads the rules again; when the list cannot be read the current rules stay.
    void mvLoadAndUpdate(const std::shared_ptr<SpErpMgrWrapper>& wrapper) override;
    // Runs the rules that are due.
    void mvProcess(const std::shared_ptr<SpErpMgrWrapper>& wrapper, const std::wstring& vault) override;
    void mvStopProcessing(bool) override {}

    // Puts the rule of `options` into `target` (nothing for empty options), keeping the
    // schedule of the current rule of that id when its folder is the same.
    void mvAddRule(Rules& target, const std::shared_ptr<ErpXmlTransactionOptionsImport>& options) const;

    const Rules& moGetRules() const { return rules_; }

private:
    using LoadKey = std::tuple<int32_t, int32_t, HRESULT>;
    using RunKey = std::tuple<int32_t, HRESULT, std::wstring>;

    uint64_t& mpoGetLoadErrCount(int32_t a, int32_t b, HRESULT hr) { return loadErrors_[LoadKey(a, b, hr)]; }
    void mvClearLoadErrors(int32_t a, int32_t b);
    uint64_t& mpoGetRunErrCount(int32_t rule, HRESULT hr) { return runErrors_[RunKey(rule, hr, L"")]; }
    void mvClearErrors(int32_t rule);

    Rules rules_;
    std::map<LoadKey, uint64_t> loadErrors_;
    std::map<RunKey, uint64_t> runErrors_;
};
