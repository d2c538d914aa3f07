#include "dbserver/erp/erp_export.h"

#include <algorithm>
#include <atomic>

#include "dbserver/erp/reg_qword_updater.h"
#include "dbserver/erp/erp_events.h"
#include "dbserver/erp/erp_folder_roots.h"
#include "foundation/errors/error_texts.h"
#include "foundation/strings/ts_text.h"
#include "foundation/util/str.h"
#include "suite/tallybridge/tallybridge.h"

namespace {

// One above the highest serial number this process has taken; it outlives the registry value
// when writing that fails.
std::atomic<uint64_t> g_nextSerial{0};

void RaiseNextSerial(uint64_t next) {
    uint64_t seen = g_nextSerial.load();
    while (seen < next && !g_nextSerial.compare_exchange_weak(seen, next)) {
    }
}

Str Detail(const std::wstring& messages) {
    Str detail(std::wstring{});
    detail.mvFormat(GetTsText(53, L"Error description: %s"), messages);
    return detail;
}

}  // namespace

ErpExport::ErpExport() = default;
ErpExport::~ErpExport() = default;

uint64_t ErpExport::muiNextSerialInProcess() { return g_nextSerial.load(); }

uint64_t& ErpExport::mpoGetErrorCount(int32_t operation, HRESULT hr, const std::wstring& text) {
    return errors_[ErrorKey(operation, hr, text)];
}

void ErpExport::mvClearErrors(int32_t operation) {
    for (auto it = errors_.begin(); it != errors_.end();) {
        if (std::get<0>(it->first) == operation)
            it = errors_.erase(it);
        else
            ++it;
    }
}

void ErpExport::mvLoadAndUpdate(const std::shared_ptr<SpErpMgrWrapper>& wrapper) {
    if (!wrapper || wrapper->moGetDbName().empty()) return;
    if (!batches_) batches_ = std::make_shared<ErpExportBatches>(wrapper);
    // The wrapper of this pass: the one the batches were made with may name procedures of a
    // manager the thread has given back since (a new login, a lost link).
    batches_->mvUseWrapper(wrapper);
    if (batches_->mbLoadFromDb()) {
        mvClearErrors(kLoad);
        // What a kill during an earlier process's export left. Export files are written only
        // inside a run on this thread, so none is half-written now.
        if (!cleanedUp_) {
            cleanedUp_ = true;
            batches_->mvSetFolderRoots(ReadErpFolderRoots());
            batches_->muRemoveInterruptedWrites();
        }
        return;
    }
    // Taken at every failure, so that the messages of a streak do not pile up.
    const std::wstring messages = batches_->moGetErrMsgs(true);
    if (mpoGetErrorCount(kLoad, E_FAIL, L"")++ == 0) {
        const Str detail = Detail(messages);
        ErpLogErrorTs(54, L"Failed to read export batches from database \"%s\".\n%s", wrapper->moGetDbName(),
                            detail);
    }
}

void ErpExport::mvProcess(const std::shared_ptr<SpErpMgrWrapper>& wrapper, const std::wstring& vault) {
    if (!batches_ || !wrapper || wrapper->moGetDbName().empty()) return;
    auto serial = std::make_shared<volatile uint64_t>(0);
    MailSettingsNS::RegErpExportSerialNumber updater(serial);
    if (!updater.mbReadable()) {
        // Running from 1 would give numbers out again: skip the run and leave the value alone.
        const DWORD code = updater.mdwReadError();
        updater.mvClose();
        if (mpoGetErrorCount(kReadSerial, E_FAIL, L"")++ == 0) {
            ErpLogError(L"Failed to read registry value \"%s\" (error code 0x%X); the export batches of "
                              L"database \"%s\" were not run.",
                              MailSettingsNS::RegErpExportSerialNumber::kValueName, code, wrapper->moGetDbName());
        }
        return;
    }
    mvClearErrors(kReadSerial);
    batches_->mvUseWrapper(wrapper);
    batches_->mvSetFolderRoots(ReadErpFolderRoots());
    uint64_t number = std::max<uint64_t>({static_cast<uint64_t>(*serial), 1, g_nextSerial.load()});
    *serial = number;
    batches_->mvSetSerialHook([&updater, &serial](uint64_t next) {
        *serial = next;
        RaiseNextSerial(next);
        updater.mbWriteReported();
    });
    const bool ok = batches_->mbProcessBatches(vault, &number);
    batches_->mvSetSerialHook(nullptr);
    *serial = std::max<uint64_t>(number, static_cast<uint64_t>(*serial));
    RaiseNextSerial(*serial);
    const std::wstring messages = batches_->moGetErrMsgs(true);
    if (ok) {
        mvClearErrors(kProcess);
    } else if (mpoGetErrorCount(kProcess, E_FAIL, L"")++ == 0) {
        const Str detail = Detail(messages);
        ErpLogErrorTs(55, L"Failed to process export batches in database  \"%s\".\n%s", wrapper->moGetDbName(),
                            detail);
    }
    // The updater's destruction writes the number back.
}

void ErpExport::mvStopProcessing(bool stop) {
    if (!batches_) return;
    if (stop)
        batches_->mvStopProcessing();
    else
        batches_->mvResumeProcessing();
}
