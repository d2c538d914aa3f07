#pragma once
// What the sender's tests share: a private machine root with the service module's events
// going to its event log, a fake clock whose pauses are skipped, and readers of the events
// and of the retry cache.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbserver/mailcache/mail_cache.h"
#include "dbserver/service/service_module.h"
#include "dbserver/vaultdb/vault_records.h"
#include "foundation/registry/mail_settings.h"
#include "foundation/registry/product.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/clock.h"
#include "suite/mailplugin/mail_plugin.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/support/fake_clock_driver.h"
#include "tests/support/temp_root.h"

namespace sendertest {

inline constexpr wchar_t kDb[] = L"Vault_One";

inline std::wstring Text(const CString& s) { return std::wstring(s.GetString(), static_cast<size_t>(s.GetLength())); }

inline NotificationMail Mail(const wchar_t* recipients, const wchar_t* subject, uint32_t retries = 0,
                             const wchar_t* body = L"Body") {
    NotificationMail mail;
    mail.recipients = recipients;
    mail.subject = subject;
    mail.body = body;
    mail.retries = retries;
    return mail;
}

inline void SetSmtpDword(const wchar_t* name, DWORD value) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, name, REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
}

inline void SetSmtpString(const wchar_t* name, const std::wstring& value) {
    const std::string bytes = platform::ToUtf16LE(value) + std::string(2, '\0');
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, name, REG_SZ, bytes.data(),
                          static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

// The product display name (the product key's default value under HKLM).
inline void SetDisplayName(const std::wstring& name) {
    const std::string bytes = platform::ToUtf16LE(name) + std::string(2, '\0');
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kProductKeyPath, nullptr, REG_SZ, bytes.data(),
                          static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

// Every entry of the database's retry cache, whatever its wait (all six members filled).
inline std::vector<NotificationMail> Cached(const wchar_t* database = kDb) {
    std::vector<NotificationMail> batch;
    MailCache::mvLoadDue(database, batch);
    return batch;
}

// A machine root of the test's own, the service module's events in its event log, and the
// fake clock installed, with its pauses skipped.
class SenderTest : public ::testing::Test {
protected:
    SenderTest() { g_Module.Init(); }

    // The texts of the events of one kind ("Error", "Information") written so far.
    static std::vector<std::wstring> Events(const char* type) { return vaultfixture::EventTexts(type); }
    static size_t EventCount() { return vaultfixture::ReadEvents().size(); }

    testsupport::TempRoot root_;
    platform::FakeClock clock_;
    platform::ScopedClock useClock_{clock_};
    testsupport::FakeClockDriver pauses_{clock_, 200};  // counts the sender's pauses
};

}  // namespace sendertest
