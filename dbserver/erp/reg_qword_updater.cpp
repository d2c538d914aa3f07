/*
 * Mirrors one registry number in memory that the caller shares: the constructor loads it, the
 * caller changes it through its own pointer, and mbWrite or destruction stores it. The value
 * pointer and the open key together decide whether anything can still be written, and mvClose ends
 * both. The derived class adds a report of the first failed write.
 */
#include "dbserver/erp/reg_qword_updater.h"

#include <atomic>

#include "dbserver/erp/erp_events.h"
#include "foundation/registry/product.h"

namespace MailSettingsNS {
namespace {

// Whether a failed write of the serial number has been reported in this process.
std::atomic<bool> g_serialWriteFailureReported{false};

}  // namespace

RegQWordUpdater::RegQWordUpdater(const wchar_t* valueName, std::shared_ptr<volatile uint64_t> value)
    : valueName_(valueName ? valueName : L""), value_(std::move(value)) {
    if (!value_) return;
    *value_ = 0;
    HKEY key = nullptr;
    const LSTATUS opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, L"", 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) {
        readError_ = static_cast<DWORD>(opened);
        return;
    }
    key_ = key;
    BYTE bytes[8] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof bytes;
    const LSTATUS read = RegQueryValueExW(key_, valueName_.c_str(), nullptr, &type, bytes, &size);
    // A missing value is a valid start: the number stays 0, and a later write creates the value.
    if (read == ERROR_FILE_NOT_FOUND) {
        readable_ = true;
        return;
    }
    if (read != ERROR_SUCCESS) {
        readError_ = static_cast<DWORD>(read);
        return;
    }
    // Registry data is little-endian, whatever the machine.
    uint64_t number = 0;
    if (type == REG_QWORD && size == 8) {
        // Goes from the highest byte down: bytes 2A 01 followed by zeros give 0x01 first, then
        // 0x01 << 8 | 0x2A = 0x12A, which is 298.
        for (int i = 7; i >= 0; --i) number = (number << 8) | bytes[i];
    } else if (type == REG_DWORD && size == 4) {
        for (int i = 3; i >= 0; --i) number = (number << 8) | bytes[i];
    } else {
        // The key stays open on this path, so destruction would still write the number unless
        // mvClose comes first.
        readError_ = ERROR_INVALID_DATA;
        return;
    }
    *value_ = number;
    readable_ = true;
}

RegQWordUpdater::~RegQWordUpdater() {
    if (value_ && key_) mbWrite(nullptr);
    mvClose();
}

bool RegQWordUpdater::mbWrite(DWORD* result) {
    if (result) *result = 0;
    if (!value_) return false;
    if (!key_) return true;
    // One read of the volatile number, so that all eight bytes come from the same reading.
    const uint64_t number = *value_;
    BYTE bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(number >> (8 * i));
    const LSTATUS written = RegSetValueExW(key_, valueName_.c_str(), 0, REG_QWORD, bytes, sizeof bytes);
    if (result) *result = static_cast<DWORD>(written);
    return written == ERROR_SUCCESS;
}

void RegQWordUpdater::mvClose() {
    // Harmless when repeated: a second call finds both members already null.
    value_.reset();
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
}

RegErpExportSerialNumber::RegErpExportSerialNumber(std::shared_ptr<volatile uint64_t> value)
    : RegQWordUpdater(kValueName, std::move(value)) {}

bool RegErpExportSerialNumber::mbWriteReported() {
    DWORD code = 0;
    if (mbWrite(&code)) return true;
    // exchange returns the old flag, so when several threads fail at once only one of them
    // reports.
    if (!g_serialWriteFailureReported.exchange(true)) {
        try {
            ErpLogError(L"Failed to update registry key \"%s\". Error code: 0x%X.", kValueName, code);
        } catch (...) {
            // A report that cannot be written must not end the export.
        }
    }
    return false;
}

RegErpExportSerialNumber::~RegErpExportSerialNumber() {
    // A dropped value (mvClose) has nothing to write and nothing to report.
    if (!mbHoldsValue()) return;
    if (mbWriteReported()) mvClose();
}

}  // namespace MailSettingsNS
