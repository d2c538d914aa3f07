/*
 * Checks how a 64-bit serial number is read from a registry value into a shared counter and stored
 * back. SetValue plants a raw value of a chosen type and size, the object under test loads it on
 * construction, and StoredValue reads the raw result after the object is gone. Each case works in
 * its own temporary root, so values don't carry over. The second test deletes the key under a live
 * object to see how failed writes are reported.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dbserver/erp/reg_qword_updater.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/product.h"
#include "platform/registry/registry_api.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/support/temp_root.h"

namespace {

using MailSettingsNS::RegErpExportSerialNumber;

// Type and size go in unchecked, so a case can store a mismatched pair such as a REG_QWORD of 4
// bytes. A failed ASSERT here leaves only this helper, not the calling test.
void SetValue(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, L"", 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, RegErpExportSerialNumber::kValueName, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The stored value: its type and its bytes.
std::pair<DWORD, std::string> StoredValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    BYTE bytes[64] = {};
    DWORD type = REG_NONE, size = sizeof bytes;
    // The size goes in as the buffer's 64 bytes and comes back as the number of bytes stored.
    const LSTATUS read = RegQueryValueExW(key, RegErpExportSerialNumber::kValueName, nullptr, &type, bytes, &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) return {};
    return {type, std::string(reinterpret_cast<char*>(bytes), size)};
}

// Lays the value out lowest byte first, as a REG_QWORD is stored: 1234 is 0x04D2 and gives D2 04
// followed by six zero bytes.
std::string Qword(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

TEST(RegErpExportSerialNumber, ReadsOnlyAQwordOrADwordAndWritesAQword) {
    const uint8_t qword[8] = {0x05, 0, 0, 0, 0x01, 0, 0, 0};
    const uint8_t dword[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t text[4] = {0x37, 0, 0, 0};
    const struct {
        const char* what;
        DWORD type;
        const void* data;
        DWORD size;
        bool readable;
        uint64_t value;
    } cases[] = {
        {"missing", REG_NONE, nullptr, 0, true, 0},
        {"qword", REG_QWORD, qword, 8, true, 0x100000005ull},
        {"dword, zero-extended", REG_DWORD, dword, 4, true, 0xFFFFFFFFull},
        {"qword of 4 bytes", REG_QWORD, qword, 4, false, 0},
        {"dword of 8 bytes", REG_DWORD, qword, 8, false, 0},
        {"binary of 8 bytes", REG_BINARY, qword, 8, false, 0},
        {"string", REG_SZ, text, 4, false, 0},
    };
    g_Module.Init();
    for (const auto& c : cases) {
        testsupport::TempRoot root;
        if (c.type != REG_NONE) SetValue(c.type, c.data, c.size);
        const auto before = StoredValue();
        // No case expects 99, so a 0 for a missing or unreadable value proves that the constructor
        // set it.
        auto value = std::make_shared<volatile uint64_t>(99);
        {
            // The inner scope matters: nothing calls mbWrite here, and the stored value is checked
            // only after the object has been destroyed.
            RegErpExportSerialNumber serial(value);
            EXPECT_EQ(serial.mbReadable(), c.readable) << c.what;
            EXPECT_EQ(*value, c.value) << c.what;
            if (c.readable)
                *value = 1234;
            else
                serial.mvClose();
        }
        if (c.readable) {
            EXPECT_EQ(StoredValue(), std::make_pair(REG_QWORD, Qword(1234))) << c.what;
        } else {
            EXPECT_EQ(StoredValue(), before) << c.what << ": an unreadable value is left as it was";
        }
        EXPECT_TRUE(vaultfixture::EventTexts("Error").empty()) << c.what;
    }
}

TEST(RegErpExportSerialNumber, AFailedWriteIsReportedOnceForTheProcess) {
    testsupport::TempRoot root;
    g_Module.Init();
    // The second round uses a new object and fails again, yet one event is expected, so the
    // once-only state can't belong to the object. The open key in that round also shows that
    // construction creates the key deleted in the first.
    for (int round = 0; round < 2; ++round) {
        auto value = std::make_shared<volatile uint64_t>(0);
        RegErpExportSerialNumber serial(value);
        ASSERT_TRUE(serial.mbKeyOpen());
        *value = 8;
        // The key goes away under the open handle, so every write of it fails.
        ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath), ERROR_SUCCESS);
        DWORD code = 0;
        EXPECT_FALSE(serial.mbWrite(&code));
        EXPECT_NE(code, 0u);
    }
    const auto errors = vaultfixture::EventTexts("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(L"Failed to update registry key \"ErpExportSerialNumber\". Error code: 0x", 0), 0u);
}

}  // namespace
