#pragma once
// A 64-bit number kept in one value of the MailService key, shared with the caller: read when
// the updater is made, written back (as REG_QWORD) with mbWrite or when it is destroyed.
//
// The value reads when it is REG_QWORD of 8 bytes or REG_DWORD of 4 bytes (zero-extended); a
// missing value reads as 0. A value of another type or size, or a key that cannot be opened,
// is unreadable (mbReadable false): the number is then 0 and must not be trusted, and the
// caller drops it with mvClose so that nothing is written over the value. One thread at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/registry/mail_settings.h"
#include "platform/core/wintypes.h"
#include "platform/registry/registry_api.h"

namespace MailSettingsNS {

class RegQWordUpdater : public MailSettings {
public:
    // Keeps both; with a value, sets it to 0, opens (or makes) the MailService key with all
    // access and reads the named value into it.
    RegQWordUpdater(const wchar_t* valueName, std::shared_ptr<volatile uint64_t> value);
    // With a value and an open key left, writes the value and ignores the result; then mvClose.
    virtual ~RegQWordUpdater();
    RegQWordUpdater(const RegQWordUpdater&) = delete;
    RegQWordUpdater& operator=(const RegQWordUpdater&) = delete;

    // Without a value: result 0, false. Without an open key: result 0, true, nothing written.
    // Else writes the 8 bytes as REG_QWORD; the result is the Win32 code, true when it is 0.
    // `result` may be null.
    bool mbWrite(DWORD* result);
    // Drops the share of the value and closes the key.
    void mvClose();

    bool mbKeyOpen() const { return key_ != nullptr; }
    bool mbReadable() const { return readable_; }
    // Why the value is unreadable: the Win32 code of the failed open or read, or
    // ERROR_INVALID_DATA for a value of another type or size.
    DWORD mdwReadError() const { return readError_; }
    bool mbHoldsValue() const { return value_ != nullptr; }
    const std::wstring& moValueName() const { return valueName_; }

private:
    HKEY key_ = nullptr;
    std::wstring valueName_;
    std::shared_ptr<volatile uint64_t> value_;
    bool readable_ = false;
    DWORD readError_ = ERROR_SUCCESS;
};

// The serial number the export batches continue from, value "ErpExportSerialNumber".
class RegErpExportSerialNumber : public RegQWordUpdater {
public:
    static constexpr wchar_t kValueName[] = L"ErpExportSerialNumber";

    explicit RegErpExportSerialNumber(std::shared_ptr<volatile uint64_t> value);
    // While it holds the value: writes it (mbWriteReported); after a success the base does
    // not write again, after a failure the base tries once more. Never throws.
    ~RegErpExportSerialNumber() override;

    // mbWrite; the first failure of the process is reported as an error event
    // "Failed to update registry key ...", later ones are not.
    bool mbWriteReported();
};

}  // namespace MailSettingsNS
