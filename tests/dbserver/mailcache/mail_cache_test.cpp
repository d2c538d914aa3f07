/*
 * Checks how mails that wait for another try are kept: one registry key per mail under its
 * database, and one body file per mail in a folder that all databases share. The tests take mails
 * around the cache's loop: mvStore or mbJournal writes an entry, mvLoadDue hands it back with its
 * cacheKey, and with that key mvStore renews the entry or mvRemove ends it. The fixture gives each
 * test a temporary root and a fake clock, so waits pass by moving the clock. Its helpers read and
 * damage the registry directly, so the stored layout is checked apart from the cache's own
 * loading. The fixed names in the tests rely on a fresh cache giving MC0 first.
 */
#include "dbserver/mailcache/mail_cache.h"
#include "platform/fs/new_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths/settings_light.h"
#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/clock.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kDb[] = L"Vault_One";
// FakeClock's default wall time, 2024-01-01 00:00:00 UTC.
constexpr int64_t kStartSeconds = 1704067200;

// The path is relative to HKEY_CURRENT_USER, and an entry's key is one level below it, such as
// ...\MailCache\Vault_One\MC0.
std::wstring CacheKeyPath(const wchar_t* database) {
    return std::wstring(kProductKeyPath) + L"\\MailCache\\" + database;
}

// cacheKey stays empty, which makes mvStore treat the mail as new and pick a name for it. The
// subject is derived from the recipients so that a test can tell whose subject it got back.
NotificationMail Mail(const wchar_t* recipients, const wchar_t* body, uint32_t retries, uint32_t retryWait) {
    NotificationMail mail;
    mail.recipients = recipients;
    mail.subject = L"Subject of " + std::wstring(recipients);
    mail.body = body;
    mail.retries = retries;
    mail.retryWait = retryWait;
    return mail;
}

// Binary mode keeps the byte-order mark and the CR LF pairs as they are on disk. A file that
// cannot be opened reads as an empty string.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MailCacheTest : public ::testing::Test {
protected:
    // The fault hook is global and may hold references to a test's locals, so it is cleared here
    // even when a test body ends early.
    void TearDown() override { platform::SetNewFileFaultForTesting(nullptr); }

    fs::path CacheFolder() {
        SettingsLight settings;
        return fs::path(platform::ToUtf8(settings.moGetLocation(3).GetString())) / "MailCache";
    }

    // mvLoadDue appends to the vector it is given, so each call starts with an empty one and
    // returns just what the cache holds due at this moment.
    std::vector<NotificationMail> LoadDue(const wchar_t* database = kDb) {
        std::vector<NotificationMail> batch;
        MailCache::mvLoadDue(database, batch);
        return batch;
    }

    // The last argument 0 opens without creating, so asking about a key cannot bring it into
    // being. WriteString passes 1 to create.
    bool KeyExists(const std::wstring& path) {
        Registry key;
        return key.mbOpen(HKEY_CURRENT_USER, path.c_str(), KEY_READ, 0);
    }

    // A missing key and a missing value both give nullopt, which compares unequal to any text, so
    // an absent value is not mistaken for an empty one.
    std::optional<std::wstring> ReadString(const wchar_t* entry, const wchar_t* value) {
        Registry key;
        CString text;
        if (!key.mbOpen(HKEY_CURRENT_USER, (CacheKeyPath(kDb) + L"\\" + entry).c_str(), KEY_READ, 0) ||
            !key.mbReadString(value, text))
            return std::nullopt;
        return std::wstring(text.GetString());
    }

    // As with ReadString, nullopt stands for absent, so a stored 0 and a missing number stay
    // distinct.
    std::optional<DWORD> ReadDword(const wchar_t* entry, const wchar_t* value) {
        Registry key;
        DWORD number = 0;
        if (!key.mbOpen(HKEY_CURRENT_USER, (CacheKeyPath(kDb) + L"\\" + entry).c_str(), KEY_READ, 0) ||
            !key.mbReadDword(value, number))
            return std::nullopt;
        return number;
    }

    // The ASSERT macros return from this helper only; the calling test is marked as failed but
    // runs on.
    void DeleteValue(const wchar_t* entry, const wchar_t* value) {
        Registry key;
        ASSERT_TRUE(key.mbOpen(HKEY_CURRENT_USER, (CacheKeyPath(kDb) + L"\\" + entry).c_str(), KEY_ALL_ACCESS, 0));
        ASSERT_EQ(RegDeleteValueW(key.key, value), ERROR_SUCCESS);
    }

    // Creates the entry's key when there is none, which lets a test plant an entry that mvStore
    // never made.
    void WriteString(const wchar_t* entry, const wchar_t* value, const wchar_t* text) {
        Registry key;
        ASSERT_TRUE(key.mbOpen(HKEY_CURRENT_USER, (CacheKeyPath(kDb) + L"\\" + entry).c_str(), KEY_ALL_ACCESS, 1));
        ASSERT_TRUE(key.mbWriteString(value, text));
    }

    testsupport::TempRoot root_;
    platform::FakeClock clock_;
    // Must be declared after clock_: members are destroyed in reverse order, so the scope ends
    // while the clock it refers to still exists.
    platform::ScopedClock useClock_{clock_};
};

TEST_F(MailCacheTest, NewMailIsStoredWithTheRegistryLayoutAndBodyFile) {
    // A store records a failed try, so of the 3 retries handed in 2 are kept, and the time of that
    // try becomes Last Run.
    MailCache::mvStore(kDb, Mail(L"a@example.com; b@example.com", L"Line one\nLine two", 3, 90));

    const fs::path body = CacheFolder() / "MC0.TMP";
    EXPECT_EQ(ReadString(L"MC0", L"Filename"), platform::FromUtf8(body.string()));
    EXPECT_EQ(ReadString(L"MC0", L"Email"), L"a@example.com; b@example.com");
    EXPECT_EQ(ReadDword(L"MC0", L"Retries"), 2u);
    EXPECT_EQ(ReadDword(L"MC0", L"Retry Wait"), 90u);
    EXPECT_EQ(ReadString(L"MC0", L"Last Run"), std::to_wstring(kStartSeconds));
    EXPECT_EQ(ReadString(L"MC0", L"Subject"), L"Subject of a@example.com; b@example.com");

    // Strings are REG_SZ with their terminator counted.
    DWORD type = 0, size = 0;
    // With a null data pointer the call reports just the value's type and its size in bytes.
    ASSERT_EQ(SHGetValueW(HKEY_CURRENT_USER, (CacheKeyPath(kDb) + L"\\MC0").c_str(), L"Last Run", &type, nullptr,
                          &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The start time has 10 digits, so with the terminator there are 11 UTF-16 units, or 22 bytes.
    EXPECT_EQ(size, 2 * (std::to_wstring(kStartSeconds).size() + 1));

    const std::string bytes = ReadBytes(body);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // The line feed in the mail is written as CR LF; the load turns it back, as the next test
    // checks.
    EXPECT_EQ(platform::FromUtf16LE(bytes.substr(2)), L"Line one\r\nLine two");
}

TEST_F(MailCacheTest, DueMailLoadsWithAllMembersBehindTheBatch) {
    // A wait of 0 makes the entry due at once, without moving the clock.
    MailCache::mvStore(kDb, Mail(L"a@example.com", L"Line one\nLine two", 3, 0));

    // The batch already holds a fresh mail, which must stay in front and unchanged while the
    // cached one is added behind it.
    std::vector<NotificationMail> batch{Mail(L"fresh@example.com", L"new", 1, 0)};
    MailCache::mvLoadDue(kDb, batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].recipients, L"fresh@example.com");
    const NotificationMail& cached = batch[1];
    EXPECT_EQ(cached.recipients, L"a@example.com");
    EXPECT_EQ(cached.subject, L"Subject of a@example.com");
    EXPECT_EQ(cached.body, L"Line one\nLine two");
    EXPECT_EQ(cached.retries, 2u);
    EXPECT_EQ(cached.retryWait, 0u);
    // The loaded mail carries its entry's name, by which a later mvStore or mvRemove finds the
    // entry again.
    EXPECT_EQ(cached.cacheKey, L"MC0");
}

// Follows one mail through its retries: the first store leaves 2, and the two failed tries in the
// loop leave 1 and then 0.
TEST_F(MailCacheTest, EachFailedTryLowersRetriesUntilTheEntryIsRemoved) {
    MailCache::mvStore(kDb, Mail(L"a@example.com", L"body", 3, 10));
    const std::string bodyBefore = ReadBytes(CacheFolder() / "MC0.TMP");

    for (DWORD expected : {1u, 0u}) {
        // Ten minutes is exactly the entry's wait, so it is due again in each round.
        clock_.Advance(10 * 60 * 1000);
        std::vector<NotificationMail> batch = LoadDue();
        ASSERT_EQ(batch.size(), 1u);
        MailCache::mvStore(kDb, batch[0]);  // the try failed again
        EXPECT_EQ(ReadDword(L"MC0", L"Retries"), expected);
        // The monotonic time is what the clock has been advanced in total, so Last Run must be the
        // time of the latest try and not that of the first store.
        EXPECT_EQ(ReadString(L"MC0", L"Last Run"), std::to_wstring(kStartSeconds + clock_.MonotonicMs() / 1000));
    }
    EXPECT_EQ(ReadString(L"MC0", L"Email"), L"a@example.com");
    // Renewing an entry changes its count and time; the body file keeps its bytes and its name.
    EXPECT_EQ(ReadBytes(CacheFolder() / "MC0.TMP"), bodyBefore);

    clock_.Advance(10 * 60 * 1000);
    std::vector<NotificationMail> batch = LoadDue();
    ASSERT_EQ(batch.size(), 1u);
    // An entry with no retries left is still loaded for its last try. It goes only when the caller
    // removes it.
    EXPECT_EQ(batch[0].retries, 0u);
    MailCache::mvRemove(kDb, batch[0]);
    EXPECT_FALSE(KeyExists(CacheKeyPath(kDb) + L"\\MC0"));
    EXPECT_FALSE(fs::exists(CacheFolder() / "MC0.TMP"));
    EXPECT_TRUE(LoadDue().empty());
}

TEST_F(MailCacheTest, AJournalEntryIsDueAtOnceWithAllItsRetriesUntilItsFirstTryRenewsIt) {
    struct Case {
        uint32_t retries;
        DWORD retryWait;
        DWORD retriesAfterTry;
    };
    // The last case has the largest wait there is. Last Run 0 lies about 28.4 million minutes
    // before the clock's start, far fewer than the 4294967295 of that wait, so the entry can be
    // due only because 0 is taken as never tried, not by its elapsed time.
    const Case cases[] = {{3, 90, 2}, {1, 0, 0}, {UINT32_MAX, UINT32_MAX, UINT32_MAX - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retryWait);
        NotificationMail mail = Mail(L"a@example.com", L"Line one\nLine two", c.retries, c.retryWait);
        // mbJournal takes the mails by reference and writes each one's new name into its cacheKey,
        // so the mail is copied back afterwards.
        std::vector<NotificationMail> journal{mail};
        EXPECT_TRUE(MailCache::mbJournal(kDb, journal));
        mail = journal[0];
        // Each case's mail has the next name: a search goes on after the last name it gave.
        const std::wstring key = L"MC" + std::to_wstring(&c - cases);
        const std::string file = platform::ToUtf8(key) + ".TMP";
        EXPECT_EQ(mail.cacheKey, key.c_str());
        EXPECT_EQ(ReadString(key.c_str(), L"Filename"), platform::FromUtf8((CacheFolder() / file).string()));
        EXPECT_EQ(ReadString(key.c_str(), L"Email"), L"a@example.com");
        EXPECT_EQ(ReadString(key.c_str(), L"Subject"), L"Subject of a@example.com");
        EXPECT_EQ(ReadDword(key.c_str(), L"Retries"), c.retries) << "no try has used a retry yet";
        EXPECT_EQ(ReadDword(key.c_str(), L"Retry Wait"), c.retryWait);
        EXPECT_EQ(ReadString(key.c_str(), L"Last Run"), L"0");

        // Loaded after a restart: due whatever its wait, with all its retries.
        std::vector<NotificationMail> batch = LoadDue();
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0].cacheKey, key.c_str());
        EXPECT_EQ(batch[0].retries, c.retries);
        EXPECT_EQ(batch[0].body, L"Line one\nLine two");

        // Its first try fails: an ordinary entry, timed by that try, waiting its wait.
        clock_.Advance(7000);
        MailCache::mvStore(kDb, batch[0]);
        EXPECT_EQ(ReadDword(key.c_str(), L"Retries"), c.retriesAfterTry);
        EXPECT_EQ(ReadString(key.c_str(), L"Last Run"), std::to_wstring(kStartSeconds + clock_.MonotonicMs() / 1000));
        // After the failed try the wait counts: with 0 the entry is due again at once, while 90
        // and the largest wait hold it back.
        EXPECT_EQ(LoadDue().size(), c.retryWait == 0 ? 1u : 0u);
        // The entry must go before the next case, whose load expects to find just its own mail.
        MailCache::mvRemove(kDb, batch[0]);
        EXPECT_FALSE(fs::exists(CacheFolder() / file));
    }
}

// A store subtracts one only when there is something to subtract: 0 stays 0 instead of becoming
// 4294967295, and the largest count drops by one as usual.
TEST_F(MailCacheTest, RetriesNeverWrapBelowZero) {
    MailCache::mvStore(kDb, Mail(L"zero@example.com", L"", 0, 0));
    MailCache::mvStore(kDb, Mail(L"max@example.com", L"", UINT32_MAX, 0));
    EXPECT_EQ(ReadDword(L"MC0", L"Retries"), 0u);
    EXPECT_EQ(ReadDword(L"MC1", L"Retries"), UINT32_MAX - 1);

    NotificationMail cached = LoadDue()[0];
    cached.retries = 0;
    MailCache::mvStore(kDb, cached);
    EXPECT_EQ(ReadDword(L"MC0", L"Retries"), 0u);
}

TEST_F(MailCacheTest, EntryIsDueOnceTheWholeMinutesReachTheWait) {
    struct Case {
        DWORD retryWait;
        int64_t elapsedSeconds;  // negative: the wall clock was set back after the store
        bool due;
    };
    // Elapsed time is counted in whole minutes. With a wait of 90, 5399 seconds make 89 minutes
    // and the entry waits, while 5400 make 90 and it is due. A clock set back before the last try
    // makes the entry due, so it cannot be held for as long as the clock was moved.
    const Case cases[] = {
        {90, 89 * 60, false},
        {90, 90 * 60 - 1, false},
        {90, 90 * 60, true},
        {90, 400 * 60, true},
        {0, 0, true},
        {UINT32_MAX, 3600, false},
        {90, -1, true},
        {90, -365LL * 24 * 3600, true},
    };
    for (const Case& c : cases) {
        MailCache::mvStore(kDb, Mail(L"a@example.com", L"", 1, c.retryWait));
        const uint64_t storedAt = clock_.WallTime();
        // Wall time counts in units of 100 ns, 10000000 to the second. A negative product wraps in
        // the unsigned cast and the sum wraps back, so -1 second gives storedAt - 10000000.
        clock_.SetWallTime(storedAt + static_cast<uint64_t>(c.elapsedSeconds * 10000000));
        EXPECT_EQ(LoadDue().size(), c.due ? 1u : 0u) << c.retryWait << " minutes, " << c.elapsedSeconds << " s";
        // Clearing the database's key and restoring the clock give the next case the same start
        // and no older entry to load.
        SHDeleteKeyW(HKEY_CURRENT_USER, CacheKeyPath(kDb).c_str());
        clock_.SetWallTime(storedAt);
    }
}

TEST_F(MailCacheTest, EntriesCutShortAreNotLoaded) {
    struct Case {
        const wchar_t* value;
        const wchar_t* replacement;  // null: the value is deleted
    };
    // Email, Last Run and Filename are required, and Last Run must be a number that fits: twenty
    // nines exceed even an unsigned 64-bit value.
    const Case cases[] = {
        {L"Email", nullptr}, {L"Last Run", nullptr}, {L"Filename", nullptr},
        {L"Filename", L""},  {L"Last Run", L"soon"}, {L"Last Run", L"99999999999999999999"},
    };
    for (const Case& c : cases) {
        testsupport::TempRoot caseRoot;  // a fresh cache, whose first entry is MC0
        // The wait of 0 would make the whole entry due at once, so an empty load can come only
        // from the damaged value.
        MailCache::mvStore(kDb, Mail(L"a@example.com", L"body", 2, 0));
        if (c.replacement)
            WriteString(L"MC0", c.value, c.replacement);
        else
            DeleteValue(L"MC0", c.value);
        EXPECT_TRUE(LoadDue().empty()) << platform::ToUtf8(c.value);
        NotificationMail entry;
        // The name alone is enough for removal, so an entry that can no longer be loaded can still
        // be cleared away.
        entry.cacheKey = L"MC0";
        MailCache::mvRemove(kDb, entry);
        ASSERT_FALSE(KeyExists(CacheKeyPath(kDb) + L"\\MC0"));
    }
}

// The entry was stored with a wait of 7 minutes and the clock has not moved, yet it loads: a
// missing Retry Wait reads as 0, which is due at once.
TEST_F(MailCacheTest, OptionalValuesMissingLoadAsEmpty) {
    MailCache::mvStore(kDb, Mail(L"a@example.com", L"body", 5, 7));
    DeleteValue(L"MC0", L"Subject");
    DeleteValue(L"MC0", L"Retries");
    DeleteValue(L"MC0", L"Retry Wait");
    std::vector<NotificationMail> batch = LoadDue();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].subject, L"");
    EXPECT_EQ(batch[0].retries, 0u);
    EXPECT_EQ(batch[0].retryWait, 0u);
    EXPECT_EQ(batch[0].body, L"body");
}

// A body file that is gone will not come back, so the mail loads without text. A directory in its
// place exists but cannot be read as a file, and then the entry is held back and kept.
TEST_F(MailCacheTest, MissingBodyFileLoadsEmptyButAnUnreadableOneWaits) {
    MailCache::mvStore(kDb, Mail(L"a@example.com", L"body", 2, 0));
    fs::remove(CacheFolder() / "MC0.TMP");
    std::vector<NotificationMail> batch = LoadDue();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].body, L"");
    EXPECT_EQ(batch[0].recipients, L"a@example.com");

    // A body that exists but cannot be read is not sent without its text.
    fs::create_directory(CacheFolder() / "MC0.TMP");
    EXPECT_TRUE(LoadDue().empty());
    EXPECT_TRUE(KeyExists(CacheKeyPath(kDb) + L"\\MC0"));
}

TEST_F(MailCacheTest, LoadingAnUnknownDatabaseCreatesNothing) {
    // Checked first with no cache key at all, and again below when the MailCache key exists but
    // has no such database.
    EXPECT_TRUE(LoadDue(L"NoSuchVault").empty());
    EXPECT_FALSE(KeyExists(std::wstring(kProductKeyPath) + L"\\MailCache"));

    MailCache::mvStore(kDb, Mail(L"a@example.com", L"", 1, 0));
    EXPECT_TRUE(LoadDue(L"NoSuchVault").empty());
    EXPECT_FALSE(KeyExists(CacheKeyPath(L"NoSuchVault")));
}

// A mail with a cacheKey is a renewal, not a new mail. If its entry has been removed meanwhile,
// storing it must not bring the entry back.
TEST_F(MailCacheTest, UpdateAndRemovalOfAMissingEntryCreateNothing) {
    NotificationMail gone = Mail(L"a@example.com", L"", 3, 0);
    gone.cacheKey = L"MC7";
    MailCache::mvStore(kDb, gone);
    MailCache::mvRemove(kDb, gone);
    EXPECT_FALSE(KeyExists(std::wstring(kProductKeyPath) + L"\\MailCache"));

    MailCache::mvStore(kDb, Mail(L"a@example.com", L"", 1, 0));
    MailCache::mvStore(kDb, gone);
    MailCache::mvRemove(kDb, gone);
    EXPECT_FALSE(KeyExists(CacheKeyPath(kDb) + L"\\MC7"));
    EXPECT_TRUE(KeyExists(CacheKeyPath(kDb) + L"\\MC0"));
}

TEST_F(MailCacheTest, RemovalDeletesAnEntryThatLostItsFilename) {
    MailCache::mvStore(kDb, Mail(L"a@example.com", L"", 1, 0));
    DeleteValue(L"MC0", L"Filename");
    NotificationMail entry;
    entry.cacheKey = L"MC0";
    MailCache::mvRemove(kDb, entry);
    EXPECT_FALSE(KeyExists(CacheKeyPath(kDb) + L"\\MC0"));
}

TEST_F(MailCacheTest, NamesThatCouldReachOtherKeysDoNothing) {
    // An empty name would mean the MailCache key itself, and a backslash would lead into a deeper
    // key. These and null must be turned away before any key is made.
    const wchar_t* databases[] = {L"", L"Vault\\MC0", nullptr};
    for (const wchar_t* database : databases) MailCache::mvStore(database, Mail(L"a@example.com", L"", 1, 0));
    EXPECT_FALSE(KeyExists(std::wstring(kProductKeyPath) + L"\\MailCache"));

    // A database whose name holds a '\' must not reach into another database's entries.
    MailCache::mvStore(kDb, Mail(L"a@example.com", L"", 1, 0));
    // Vault_One\MC0 is now a real key with a subkey, so a database name with that backslash would
    // find something to enumerate if it were let through.
    WriteString(L"MC0\\Nested", L"Email", L"nested@example.com");
    std::vector<NotificationMail> batch;
    MailCache::mvLoadDue((std::wstring(kDb) + L"\\MC0").c_str(), batch);
    EXPECT_TRUE(batch.empty());
    NotificationMail nested;
    nested.cacheKey = L"MC0\\Nested";
    MailCache::mvRemove(kDb, nested);
    EXPECT_TRUE(KeyExists(CacheKeyPath(kDb) + L"\\MC0\\Nested"));
}

TEST_F(MailCacheTest, NewNamesCountInHexAndSkipNamesTakenAsFileOrKey) {
    // Eleven stores use the numbers 0 to 10, and the last is written in lowercase hex as MCa.
    for (int i = 0; i < 11; ++i) MailCache::mvStore(kDb, Mail(L"a@example.com", L"", 1, 0));
    EXPECT_TRUE(KeyExists(CacheKeyPath(kDb) + L"\\MC9"));
    EXPECT_TRUE(KeyExists(CacheKeyPath(kDb) + L"\\MCa"));
    EXPECT_TRUE(fs::exists(CacheFolder() / "MCa.TMP"));

    // MCb is taken by a leftover file, MCc by an entry whose body was deleted.
    std::ofstream(CacheFolder() / "MCb.TMP") << "leftover";
    WriteString(L"MCc", L"Email", L"older@example.com");
    // A name must be free both as a file and as a key, so the search passes MCb and MCc and
    // settles on MCd, leaving both older items untouched.
    MailCache::mvStore(kDb, Mail(L"new@example.com", L"new body", 1, 0));
    EXPECT_EQ(ReadString(L"MCd", L"Email"), L"new@example.com");
    EXPECT_EQ(ReadString(L"MCc", L"Email"), L"older@example.com");
    EXPECT_FALSE(ReadString(L"MCc", L"Filename").has_value());
    EXPECT_EQ(ReadBytes(CacheFolder() / "MCb.TMP"), "leftover");
    EXPECT_FALSE(KeyExists(CacheKeyPath(kDb) + L"\\MCb"));
}

// What a crash can leave of a store: a body file, torn or whole, that no entry names.
TEST_F(MailCacheTest, ABodyFileThatNoEntryNamesIsNeverLoadedAndKeepsItsName) {
    fs::create_directories(CacheFolder());
    { std::ofstream(CacheFolder() / "MC0.TMP") << "\xFF\xFEto"; }
    // The torn file already holds the name MC0, so the new mail becomes MC1 and the leftover is
    // neither overwritten nor joined to the new entry.
    MailCache::mvStore(kDb, Mail(L"next@example.com", L"second\nmail", 1, 0));
    std::vector<NotificationMail> batch = LoadDue();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].cacheKey, L"MC1");
    EXPECT_EQ(batch[0].body, L"second\nmail");
}

// A journal is one step: when one body cannot be written, no mail of the batch has an entry,
// no body file is left, and none of them has a cacheKey.
TEST_F(MailCacheTest, AJournalThatCannotWriteEveryBodyKeepsNoneOfItsMails) {
    std::vector<NotificationMail> mails{Mail(L"a@example.com", L"a", 1, 0), Mail(L"b@example.com", L"b", 1, 0),
                                        Mail(L"c@example.com", L"c", 1, 0)};
    int creates = 0;
    // The hook is asked at each creation of a new file and returns the error to report, or 0 to
    // let it pass. Failing the third leaves two bodies already written, which the journal must
    // take back.
    platform::SetNewFileFaultForTesting([&creates](const std::string&) { return ++creates == 3 ? ENOSPC : 0; });
    EXPECT_FALSE(MailCache::mbJournal(kDb, mails));
    platform::SetNewFileFaultForTesting(nullptr);
    EXPECT_TRUE(LoadDue().empty());
    EXPECT_TRUE(fs::is_empty(CacheFolder()));
    for (const NotificationMail& mail : mails) EXPECT_TRUE(mail.cacheKey.IsEmpty());

    // The same mails can be journalled again because the failed attempt left their cacheKeys
    // empty.
    EXPECT_TRUE(MailCache::mbJournal(kDb, mails));
    EXPECT_EQ(LoadDue().size(), 3u);
}

// The body files of every vault share one folder: a name that another vault's entry holds (its
// body deleted by hand, say) is taken, so no vault's mail ever loads or deletes another's body.
TEST_F(MailCacheTest, ANewNameIsFreeAsAnEntryOfEveryVaultNotOnlyOfItsOwn) {
    // Planted by hand so that Vault_Two holds MC0 as a key with no body file; looking in the
    // folder alone would find the name free.
    Registry other;
    ASSERT_TRUE(other.mbOpen(HKEY_CURRENT_USER, (CacheKeyPath(L"Vault_Two") + L"\\MC0").c_str(), KEY_ALL_ACCESS, 1));
    ASSERT_TRUE(other.mbWriteString(L"Email", L"two@example.com"));
    MailCache::mvStore(kDb, Mail(L"one@example.com", L"body of one", 1, 0));
    std::vector<NotificationMail> mine = LoadDue();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].cacheKey, L"MC1");
    MailCache::mvRemove(kDb, mine[0]);
    EXPECT_TRUE(KeyExists(CacheKeyPath(L"Vault_Two") + L"\\MC0"));
}

// A cache key deleted under a running store (an administrator clearing the cache) fails that
// store at once instead of searching for a free name for ever; the next store works.
TEST_F(MailCacheTest, ACacheKeyDeletedDuringAStoreFailsThatStoreAndTheNextOneWorks) {
    // Makes the database's key exist before the clearing thread starts deleting it.
    MailCache::mvStore(kDb, Mail(L"first@example.com", L"body", 1, 0));
    std::atomic<bool> done{false};
    std::thread clearer([&] {
        while (!done) SHDeleteKeyW(HKEY_CURRENT_USER, CacheKeyPath(kDb).c_str());
    });
    // Each of these stores may succeed or fail depending on when the key vanishes, so the outcome
    // of a single one is not checked, only that the loop ends and what remains is whole.
    for (int i = 0; i < 50; ++i) MailCache::mvStore(kDb, Mail(L"racing@example.com", L"body", 1, 0));
    done = true;
    clearer.join();
    for (const NotificationMail& mail : LoadDue()) EXPECT_EQ(mail.body, L"body") << "an entry is whole or absent";
    // The clearing thread has been joined, so this removes what survived the race and the last
    // count can be exactly one.
    SHDeleteKeyW(HKEY_CURRENT_USER, CacheKeyPath(kDb).c_str());
    MailCache::mvStore(kDb, Mail(L"after@example.com", L"body", 1, 0));
    ASSERT_EQ(LoadDue().size(), 1u);
}

// A load holds what one batch can send: the oldest entries first (a mail never tried before
// all), at most the number asked for and no more bodies than the bytes asked for.
TEST_F(MailCacheTest, ALoadTakesTheOldestEntriesFirstUpToItsBounds) {
    for (const wchar_t* recipients : {L"newer@example.com", L"older@example.com"}) {
        // A body of 100 characters is 200 bytes in UTF-16, the size the byte bound below is
        // measured against.
        MailCache::mvStore(kDb, Mail(recipients, std::wstring(100, L'x').c_str(), 2, 0));
        clock_.Advance(60 * 1000);
    }
    // The newer one was stored first: make it the newer by its time.
    NotificationMail newer;
    for (NotificationMail& mail : LoadDue())
        if (mail.recipients == L"newer@example.com") newer = mail;
    // Renewed two minutes after the start, this entry is now later than the other one, stored at
    // one minute. Load order therefore has to follow Last Run and not the entry names.
    MailCache::mvStore(kDb, newer);
    std::vector<NotificationMail> fresh{Mail(L"journal@example.com", L"j", 2, 0)};
    ASSERT_TRUE(MailCache::mbJournal(kDb, fresh));

    std::vector<NotificationMail> batch;
    MailCache::mvLoadDue(kDb, batch, 2, SIZE_MAX);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].recipients, L"journal@example.com");
    EXPECT_EQ(batch[1].recipients, L"older@example.com");
    batch.clear();
    // At two bytes a character, the journal body and one long body make 202 bytes, within 250; a
    // second long body would make 402.
    MailCache::mvLoadDue(kDb, batch, SIZE_MAX, 250);  // the journal entry and one 200-byte body
    EXPECT_EQ(batch.size(), 2u);
    batch.clear();
    // Even the two-byte journal body exceeds this bound. Without the exception for the first
    // entry, a mail larger than the bound could never be sent.
    MailCache::mvLoadDue(kDb, batch, SIZE_MAX, 1);
    EXPECT_EQ(batch.size(), 1u) << "the first entry always loads";
}

// What a crash leaves in the folder (bodies whose entries were never made, or whose entries
// were removed) goes; whatever an entry of any vault names, by its Filename or by its own
// name, stays, and so does every file the cache does not name that way itself.
TEST_F(MailCacheTest, BodyFilesThatNoEntryNamesAreRemovedAndNothingElse) {
    MailCache::mvStore(kDb, Mail(L"a@example.com", L"kept by its Filename", 3, 0));   // MC0
    MailCache::mvStore(L"Vault_Two", Mail(L"b@example.com", L"another vault", 3, 0));  // MC1
    MailCache::mvStore(kDb, Mail(L"c@example.com", L"kept by its name", 3, 0));       // MC2
    // Without its Filename the entry no longer loads, but its key name MC2 still protects MC2.TMP.
    DeleteValue(L"MC2", L"Filename");
    const fs::path folder = CacheFolder();
    for (const char* name : {"MC3.TMP", "MCa0.TMP", "MC4.tmp", "MCZ.TMP", "MC.TMP", "notes.txt", "xMC5.TMP"})
        std::ofstream(folder / name) << "x";
    fs::create_directory(folder / "MC6.TMP");

    // Only MC3.TMP and MCa0.TMP go: MC, lowercase hex digits and .TMP, with no entry of that name.
    // The others differ in the extension's case, the digits or the prefix, and MC6.TMP is a
    // directory.
    EXPECT_EQ(MailCache::mnRemoveUnnamedBodies(), 2u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"MC0.TMP", "MC1.TMP", "MC2.TMP", "MC4.tmp", "MCZ.TMP", "MC.TMP",
                                           "notes.txt", "xMC5.TMP", "MC6.TMP"}));
    // Of this database's two entries MC2 lacks its Filename, so MC0 alone loads.
    EXPECT_EQ(LoadDue().size(), 1u);

    // With no cache key at all, no body is named.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kProductKeyPath) + L"\\MailCache").c_str()), ERROR_SUCCESS);
    // MC0.TMP, MC1.TMP and MC2.TMP have lost the entries that named them, so a missing cache key
    // counts as no names, not as a reason to stop.
    EXPECT_EQ(MailCache::mnRemoveUnnamedBodies(), 3u);
    fs::remove_all(folder);
    EXPECT_EQ(MailCache::mnRemoveUnnamedBodies(), 0u) << "no folder, nothing to do";
}

}  // namespace
