// The settings writer: what it writes, what it leaves, and that a failure part-way puts
// everything back.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "foundation/registry/mail_settings_save.h"
#include "tests/configtool/config_fixture.h"

namespace {

using namespace configfixture;

TEST(SettingsSaveTest, ASaveOnAFreshMachineWritesTheSevenValuesAndTheSecret) {
    testsupport::TempRoot root;
    // Nothing is stored beforehand, so the intervals and the language expected below are the
    // defaults of the settings record.
    MailSettings settings;
    settings.User = L"u";
    settings.Password = L"p";
    settings.Server = L"host,1";
    ASSERT_TRUE(settings.mbSave());
    EXPECT_EQ(MailText(L"User"), L"u");
    // The registry value holds only the name under which the secret is stored. The password itself
    // is found by looking that name up.
    EXPECT_EQ(MailText(L"Password"), settings.PasswordKey.GetString());
    EXPECT_EQ(Secret(settings.PasswordKey.GetString()), L"p");
    EXPECT_EQ(MailNumber(L"PollInterval"), 60u);
    EXPECT_EQ(MailNumber(L"AllowedNotificationsTime"), 45u);
    EXPECT_EQ(MailNumber(L"EventPollInterval"), 10u);
    EXPECT_EQ(MailText(L"Language"), L"GB");
    EXPECT_EQ(MailText(L"Server"), L"host,1");
    // Only these: the other fields of the record are not the tool's to write.
    EXPECT_EQ(Values(HKEY_LOCAL_MACHINE, kMailServiceKeyPath).size(), 7u);
}

TEST(SettingsSaveTest, KeptValuesAreNotTouched) {
    testsupport::TempRoot root;
    PutComplete();
    MailSettings settings;
    // The key name, the password and the server all differ from what is stored, so a write of a
    // kept value would show.
    settings.PasswordKey = L"another-name";
    settings.Password = L"";
    settings.Server = L"";
    ASSERT_TRUE(SaveMailSettings(settings, MailSettingsKeep{true, true}));
    EXPECT_EQ(MailText(L"Password"), kSecretName);
    EXPECT_EQ(Secret(kSecretName), L"hunter2");
    EXPECT_EQ(Secret(L"another-name"), std::nullopt);
    EXPECT_EQ(MailText(L"Server"), L"db.example,3306");
    // The user is not a kept value, so the record's own default replaces the stored one.
    EXPECT_EQ(MailText(L"User"), L"sa");
}

// Holds the machine hive's write lock, as a writer that does not let go would.
class HiveLock {
public:
    explicit HiveLock(const std::string& root) {
        // A second connection to the database file behind the machine hive takes the lock. EXPECT
        // is used because ASSERT returns from its function, which a constructor does not allow.
        EXPECT_EQ(sqlite3_open((root + "/registry/machine.db").c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~HiveLock() {
        // Nothing was written in the transaction, so rolling back only lets go of the lock.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

TEST(SettingsSaveTest, AnUnwritableRegistryLeavesTheSecretAndEveryValueAsTheyWere) {
    testsupport::TempRoot root;
    PutComplete();
    MailSettings settings;
    // Reading first gives the record the stored key name, so the save is aimed at the existing
    // secret and not at a new one.
    ASSERT_TRUE(settings.mbRead());
    settings.Password = L"new password";
    settings.User = L"new user";
    const Snapshot before = Take();
    {
        // The block ends the lock before the snapshot is taken again, since an exclusive lock can
        // keep readers out as well as writers.
        HiveLock lock(root.path());
        EXPECT_FALSE(settings.mbSave());
    }
    EXPECT_TRUE(Take() == before);
    EXPECT_EQ(Secret(kSecretName), L"hunter2");
}

}  // namespace
