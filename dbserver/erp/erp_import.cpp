#include "dbserver/erp/erp_import.h"

#include <cwchar>
#include <new>
#include <set>
#include <vector>

#include "dbserver/erp/erp_events.h"
#include "dbserver/erp/erp_folder_roots.h"
#include "foundation/errors/error_texts.h"
#include "foundation/strings/ts_text.h"
#include "foundation/util/str.h"
#include "platform/sync/system_time.h"
#include "suite/tallybridge/tallybridge.h"

namespace {

constexpr wchar_t kErrorDetail[] = L"Error: 0x%X. Description: %s";
// The failed start of an import run has its own form of the detail.
constexpr wchar_t kStartErrorDetail[] = L"Error: 0x%X Description: %s";

// The cast is needed because HRESULT is signed while %X takes an unsigned int; E_FAIL is then
// printed as 80004005.
Str Detail(const wchar_t* english, HRESULT hr) {
    Str detail(std::wstring{});
    detail.mvFormat(GetTsText(57, english), static_cast<unsigned>(hr), GetErrorText(hr));
    return detail;
}

}  // namespace

ErpImport::ErpImport() = default;
ErpImport::~ErpImport() = default;

// Erases the cells of every code under (a, b). The second number keeps the rule list apart from a
// rule whose id is 0: (0, 0) is the list, (0, 1) that rule.
void ErpImport::mvClearLoadErrors(int32_t a, int32_t b) {
    for (auto it = loadErrors_.begin(); it != loadErrors_.end();) {
        if (std::get<0>(it->first) == a && std::get<1>(it->first) == b)
            it = loadErrors_.erase(it);
        else
            ++it;
    }
}

void ErpImport::mvClearErrors(int32_t rule) {
    for (auto it = runErrors_.begin(); it != runErrors_.end();) {
        if (std::get<0>(it->first) == rule)
            it = runErrors_.erase(it);
        else
            ++it;
    }
}

// Looks up the schedule in the current rules, not in `target`, so `target` must be a separate map
// that replaces them later. Folders are compared with case, so a change from "In" to "in" makes
// the rule due at once. A changed frequency keeps the last start: a rule started 20 minutes ago
// and cut from 60 to 15 minutes is due in the next pass. If an id comes twice, the later options
// win.
void ErpImport::mvAddRule(Rules& target, const std::shared_ptr<ErpXmlTransactionOptionsImport>& options) const {
    if (!options) return;
    const int32_t id = options->miGetID();
    Rule rule;
    rule.options = options;
    const auto current = rules_.find(id);
    if (current != rules_.end() && current->second.options &&
        std::wcscmp(current->second.options->moGetImportFolder().c_str(), options->moGetImportFolder().c_str()) == 0) {
        rule.lastRun = current->second.lastRun;
        rule.neverRun = current->second.neverRun;
    }
    target[id] = rule;
}

void ErpImport::mvLoadAndUpdate(const std::shared_ptr<SpErpMgrWrapper>& wrapper) {
    if (!wrapper) return;
    const std::wstring database = wrapper->moGetDbName();
    try {
        std::vector<std::shared_ptr<SpErpMgrNS::ImportScripts>> records;
        const HRESULT hr = wrapper->mhGetImportScripts(&records);
        if (FAILED(hr)) {
            if (mpoGetLoadErrCount(0, 0, hr)++ == 0) {
                const Str detail = Detail(kErrorDetail, hr);
                ErpLogErrorTs(61, L"Failed to get import rules from database \"%s\".\n%s", database, detail);
            }
            return;
        }
        mvClearLoadErrors(0, 0);
        Rules loaded;
        for (const auto& record : records) {
            if (!record) continue;
            auto options = std::make_shared<ErpXmlTransactionOptionsImport>();
            const HRESULT assigned = options->mhAssign(record, true);
            if (FAILED(assigned)) {
                const std::wstring messages = options->moGetErrMsgs(true);
                if (mpoGetLoadErrCount(record->id, 1, assigned)++ == 0) {
                    const Str detail = Detail(kErrorDetail, assigned) + L"\n" + messages.c_str();
                    // The name is an array of fixed size that may be full without a terminator, so
                    // the length is bounded.
                    const std::wstring name(record->name,
                                            ::wcsnlen(record->name, SpErpMgrNS::ImportScripts::kNameChars));
                    ErpLogErrorTs(62, L"Failed to initialize import rule \"%s\" from database \"%s\".\n%s", name,
                                        database, detail);
                }
                // The rule is left out of the new map and so does not run. Its schedule goes with
                // it: once it loads again, it counts as new and is due at once.
                continue;
            }
            mvClearLoadErrors(record->id, 1);
            mvAddRule(loaded, options);
        }
        // Swapped in only after the whole list was read, so an exception on the way leaves the
        // current rules in place.
        rules_ = std::move(loaded);
    } catch (const std::bad_alloc&) {
        ErpLogError(L"%s: Failed to allocate memory for fetching ImportScripts in DB \"%s\".",
                          L"ErpImport::mvLoadAndUpdate", database);
    }
}

void ErpImport::mvProcess(const std::shared_ptr<SpErpMgrWrapper>& wrapper, const std::wstring& vault) {
    if (!wrapper) return;
    const std::wstring database = wrapper->moGetDbName();
    try {
        const DWORD now = GetTickCount();
        std::set<std::wstring> folders;
        std::vector<std::wstring> roots;
        bool rootsRead = false;
        for (auto& [id, rule] : rules_) {
            if (!rule.options) continue;
            const int frequency = rule.options->miGetPollFrequency();
            if (frequency <= 0) continue;
            // Unsigned, so the tick count's wrap after 49.7 days changes nothing.
            const DWORD minutes = static_cast<DWORD>(now - rule.lastRun) / 60000u;
            if (!rule.neverRun && minutes < static_cast<DWORD>(frequency)) continue;
            rule.lastRun = now;
            rule.neverRun = false;

            if (!rootsRead) {
                roots = ReadErpFolderRoots();
                rootsRead = true;
            }
            ErpXmlTransactionsImport run(wrapper);
            run.mvSetFolderRoots(roots);
            HRESULT hr = run.mhSetOptions(*rule.options);
            if (FAILED(hr) || !run.moGetLastErrMsg().empty()) {
                const std::wstring messages = run.moGetErrMsgs(false);
                if (mpoGetRunErrCount(id, hr)++ == 0) {
                    const Str detail = Detail(kStartErrorDetail, hr);
                    ErpLogErrorTs(58, L"Failed to start data import for database \"%s\".\n%s\n%s", database,
                                        detail, messages);
                }
                continue;
            }
            std::wstring folder;
            hr = run.mhGetValidatedFolder(&folder);
            if (FAILED(hr)) {
                const std::wstring messages = run.moGetErrMsgs(false);
                if (mpoGetRunErrCount(id, hr)++ == 0) {
                    const Str detail = Detail(kErrorDetail, hr);
                    ErpLogErrorTs(
                        59, L"Failed to translate path \"%s\" into a local path for database \"%s\".\n%s\n%s",
                        rule.options->moGetImportFolder(), database, detail, messages);
                }
                continue;
            }
            // Another rule has handled this folder in this pass.
            if (!folders.insert(folder).second) continue;
            hr = run.mhProcessFiles(vault);
            if (FAILED(hr) || !run.moGetLastErrMsg().empty()) {
                const std::wstring messages = run.moGetErrMsgs(false);
                if (mpoGetRunErrCount(id, hr)++ == 0) {
                    const Str detail = Detail(kErrorDetail, hr);
                    ErpLogErrorTs(
                        60, L"Error(s) occurred when starting the data import for database \"%s\".\n%s\n%s", database,
                        detail, messages);
                }
            } else {
                mvClearErrors(id);
            }
        }
    } catch (const std::bad_alloc&) {
        ErpLogError(L"Failed to allocate memory for fetching ImportScripts in DB \"%s\".", database);
    }
}
