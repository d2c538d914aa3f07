/*
 * Tests reading the mail service configuration from the registry into a MailSettings record, and
 * the notification settings into plain variables. The helpers write raw registry values, and
 * PutComplete sets up a configuration that reads successfully, from which a test then removes or
 * spoils single values. The registry's Password value holds the name of a secret, not the
 * password, so the secret has to be stored separately before a read can succeed. The tests tell
 * apart values whose loss makes mbRead fail, values that keep their last reading, and values that
 * return to a fixed default.
 */
#include <gtest/gtest.h>

#include <cwctype>
#include <functional>
#include <string>

#include "foundation/privatedata/private_data.h"
#include "foundation/registry/mail_settings.h"
#include "foundation/registry/notif_settings.h"
#include "foundation/registry/product.h"
#include "platform/core/utf16.h"
#include "platform/sync/clock.h"
#include "tests/support/temp_root.h"

namespace {

const wchar_t kSecret[] = L"0f8fad5b-d9cb-469f-a165-70867728950e";

std::string Dword(DWORD v) {
    // Spells out the little-endian bytes, so 258 becomes 02 01 00 00. The brace list keeps zero
    // bytes that a C string would cut off.
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

void Put(const wchar_t* name, DWORD type, const std::string& bytes) {
    // SHSetValueW creates the key if it is absent, so no test has to make it first. A failing
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name, type, bytes.data(),
                          static_cast<DWORD>(bytes.size())),
              0);
}
void PutText(const wchar_t* name, const std::wstring& text) { Put(name, REG_SZ, platform::RegStringBytes(text)); }
void PutNumber(const wchar_t* name, DWORD v) { Put(name, REG_DWORD, Dword(v)); }
void Remove(const wchar_t* name) { ASSERT_EQ(SHDeleteValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name), 0); }

// Every value of a complete configuration, with its secret stored.
void PutComplete() {
    PutText(L"Language", L"DE");
    PutText(L"User", L"mailer");
    PutText(L"Password", kSecret);
    PutNumber(L"PollInterval", 30);
    PutNumber(L"AllowedNotificationsTime", 20);
    PutNumber(L"EventPollInterval", 3);
    PutNumber(L"CheckVaultsInterval", 4);
    PutText(L"Server", L"db.example,1433");
    PutNumber(L"Log", 1);
    PutNumber(L"DbPause", 9);
    PutNumber(L"NumActionsToProcess", 100);
    // The secret goes under the same name that the Password value holds; mbRead follows that name
    // to fetch the password.
    StorePrivateData(kSecret, L"s3cret");
}

bool IsGuidText(const CString& s) {
    std::wstring t(s);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        // Dashes belong at 8, 13, 18 and 23, which splits the 36 characters into groups of 8, 4,
        // 4, 4 and 12.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != L'-' : !iswxdigit(t[i])) return false;
    }
    return true;
}

class MailSettingsRead : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

}  // namespace

TEST_F(MailSettingsRead, AFreshMachineGetsTheKeyAndKeepsEveryDefault) {
    platform::FakeClock clock(5000);
    // The fake clock has to be installed before the record is built, because the constructor
    // already takes a tick from it.
    platform::ScopedClock useIt(clock);
    MailSettings s;
    EXPECT_EQ(s.ReadTick, 5000u);
    CString key = s.PasswordKey;
    clock.Advance(250);
    // The read fails, as required values are missing, yet it still updates the tick and creates
    // the key that is opened below.
    EXPECT_FALSE(s.mbRead());
    EXPECT_EQ(s.ReadTick, 5250u);

    HKEY made = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, KEY_READ, &made), 0);
    RegCloseKey(made);

    EXPECT_STREQ(s.User, L"sa");
    EXPECT_STREQ(s.Password, L"");
    EXPECT_TRUE(IsGuidText(s.PasswordKey));
    // A failed read must not replace the generated name, or a password stored under it could no
    // longer be found.
    EXPECT_EQ(s.PasswordKey, key);
    EXPECT_EQ(s.PollInterval, 60u);
    EXPECT_EQ(s.AllowedNotificationsTime, 45u);
    EXPECT_EQ(s.EventPollInterval, 10u);
    EXPECT_EQ(s.CheckVaultsInterval, 10u);
    EXPECT_STREQ(s.Language, L"GB");
    EXPECT_STREQ(s.Server, L"");
    EXPECT_EQ(s.Log, 0u);
    EXPECT_EQ(s.DbPause, 5u);
    EXPECT_EQ(s.NumActionsToProcess, 0u);
    EXPECT_NE(MailSettings().PasswordKey, key);  // every record names a secret of its own
}

TEST_F(MailSettingsRead, ACompleteConfigurationReadsWhole) {
    PutComplete();
    // Big-endian numbers are accepted too: 00 00 01 02 is 258. Read as little-endian, the same
    // bytes would give 33619968.
    Put(L"CheckVaultsInterval", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x02", 4));
    MailSettings s;
    ASSERT_TRUE(s.mbRead());
    EXPECT_STREQ(s.Language, L"DE");
    EXPECT_STREQ(s.User, L"mailer");
    EXPECT_STREQ(s.PasswordKey, kSecret);
    EXPECT_STREQ(s.Password, L"s3cret");
    EXPECT_EQ(s.PollInterval, 30u);
    EXPECT_EQ(s.AllowedNotificationsTime, 20u);
    EXPECT_EQ(s.EventPollInterval, 3u);
    EXPECT_EQ(s.CheckVaultsInterval, 258u);
    EXPECT_STREQ(s.Server, L"db.example,1433");
    EXPECT_EQ(s.Log, 1u);
    EXPECT_EQ(s.DbPause, 9u);
    EXPECT_EQ(s.NumActionsToProcess, 100u);
}

TEST_F(MailSettingsRead, AMissingSecretFailsButKeepsTheStoredNameAndTheOldPassword) {
    PutComplete();
    MailSettings s;
    ASSERT_TRUE(s.mbRead());
    const wchar_t other[] = L"6fa459ea-ee8a-3ca4-894e-db77e160355e";
    PutText(L"Password", other);
    // The new name is taken over before the lookup of its secret fails. After such a read,
    // PasswordKey and Password therefore no longer belong together, and the return value is the
    // sign of it.
    EXPECT_FALSE(s.mbRead());
    EXPECT_STREQ(s.PasswordKey, other);
    EXPECT_STREQ(s.Password, L"s3cret");
}

TEST_F(MailSettingsRead, ARemovedValueKeepsItsLastReadExceptTheThreeWithFixedDefaults) {
    PutComplete();
    MailSettings s;
    ASSERT_TRUE(s.mbRead());
    // The values are given readings other than their defaults first, so keeping 30 and 3 can be
    // told apart from falling back to 60 and 10. DbPause, Log and NumActionsToProcess do fall
    // back.
    for (const wchar_t* name : {L"PollInterval", L"DbPause", L"Log", L"NumActionsToProcess", L"EventPollInterval"})
        Remove(name);
    EXPECT_FALSE(s.mbRead());  // PollInterval is one of the required values
    EXPECT_EQ(s.PollInterval, 30u);
    EXPECT_EQ(s.EventPollInterval, 3u);
    EXPECT_EQ(s.DbPause, 5u);
    EXPECT_EQ(s.Log, 0u);
    EXPECT_EQ(s.NumActionsToProcess, 0u);
}

TEST_F(MailSettingsRead, AnEmptyServerReadsAsEmpty) {
    PutComplete();
    // The value exists with no bytes at all, not even a terminator. It counts as read and
    // overwrites the earlier text.
    Put(L"Server", REG_SZ, "");
    MailSettings s;
    s.Server = L"previous";
    EXPECT_TRUE(s.mbRead());
    EXPECT_STREQ(s.Server, L"");
}

TEST_F(MailSettingsRead, AValueOfTheWrongTypeOrSizeIsUnreadableAndItsFieldKeepsItsValue) {
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::string bytes;
        bool required;
        // Spoiled values reach the reader by type, by size, or by both. DbPause has the right four
        // bytes under the wrong type, and the Language text takes 514 bytes with its terminator,
        // two more than the read allows.
        std::function<bool(const MailSettings&)> keptDefault;
    } cases[] = {
        {L"PollInterval", REG_SZ, std::string("1\0", 2), true,
         [](const MailSettings& s) { return s.PollInterval == 60; }},
        {L"AllowedNotificationsTime", REG_DWORD, std::string("\x01\x02\x03", 3), true,
         [](const MailSettings& s) { return s.AllowedNotificationsTime == 45; }},
        {L"EventPollInterval", REG_QWORD, std::string(8, '\1'), false,
         [](const MailSettings& s) { return s.EventPollInterval == 10; }},
        {L"DbPause", REG_BINARY, Dword(9), false, [](const MailSettings& s) { return s.DbPause == 5; }},
        {L"User", REG_DWORD, Dword(1), true, [](const MailSettings& s) { return s.User == L"sa"; }},
        {L"Language", REG_SZ, platform::RegStringBytes(std::wstring(256, L'x')), true,
         [](const MailSettings& s) { return s.Language == L"GB"; }},
        // 256 characters fill the 512-byte read with no terminator.
        {L"Server", REG_SZ, platform::ToUtf16LE(std::wstring(256, L'y')), true,
         [](const MailSettings& s) { return s.Server == L""; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.name));
        // Writing the complete set again repairs what the previous case spoiled, so one value at a
        // time is wrong. The record is new as well, which makes a kept field show its default.
        PutComplete();
        Put(c.name, c.type, c.bytes);
        MailSettings s;
        // A spoiled value fails the read only if it is required; EventPollInterval and DbPause are
        // not.
        EXPECT_EQ(s.mbRead(), !c.required);
        EXPECT_TRUE(c.keptDefault(s));
        EXPECT_STREQ(s.Password, L"s3cret");  // the other values still read
    }
    // 255 characters and the terminator still fit.
    PutComplete();
    // 255 characters and the terminator are 256 units, exactly the 512 bytes available.
    PutText(L"Language", std::wstring(255, L'z'));
    MailSettings s;
    EXPECT_TRUE(s.mbRead());
    EXPECT_EQ(std::wstring(s.Language), std::wstring(255, L'z'));
}

TEST_F(MailSettingsRead, NotifSettingsAreReadOnlyWhileLoggingIsOn) {
    DWORD log = 7, retries = 5, send = 60, receive = 60;
    ReadNotifSettings(log, retries, send, receive);  // makes the keys, finds nothing
    // The variables are both input and output: with no LogNotifInfo value stored, log keeps the 7
    // it came with.
    EXPECT_EQ(log, 7u);
    HKEY made = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, KEY_READ, &made), 0);
    RegCloseKey(made);

    PutNumber(L"LogNotifInfo", 0);
    PutNumber(L"MaxRetryCount", 9);
    ReadNotifSettings(log, retries, send, receive);
    EXPECT_EQ(log, 0u);
    // The stored 9 is ignored while logging is off, and the caller's value stays.
    EXPECT_EQ(retries, 5u);

    PutNumber(L"LogNotifInfo", 1);
    Remove(L"MaxRetryCount");
    // Starting from 1 proves that the defaults 5, 60 and 60 are written by the call and not left
    // over from before.
    retries = send = receive = 1;
    ReadNotifSettings(log, retries, send, receive);
    EXPECT_EQ(log, 1u);
    EXPECT_EQ(retries, 5u);
    EXPECT_EQ(send, 60u);
    EXPECT_EQ(receive, 60u);

    PutNumber(L"MaxRetryCount", 2);
    PutNumber(L"SendWaitTime", 3);
    // The reader looks the value up under exactly this spelling, so the name here has to match it.
    PutNumber(L"RecieveWaitTime", 4);
    ReadNotifSettings(log, retries, send, receive);
    EXPECT_EQ(retries, 2u);
    EXPECT_EQ(send, 3u);
    EXPECT_EQ(receive, 4u);
}
