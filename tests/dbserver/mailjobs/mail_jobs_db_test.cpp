// The mail jobs against the private MariaDB server's fixture vaults, sending to the SMTP sink:
// what each job runs, what it sends, and the jobs' place in a cycle over the roster.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/mailcache/mail_cache.h"
#include "dbserver/mailjobs/mail_jobs_cycle.h"
#include "dbserver/mailjobs/mail_sender2.h"
#include "dbserver/roster/tesmira_databases.h"
#include "dbserver/service/service_module.h"
#include "foundation/registry/product.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/system_time.h"
#include "suite/mailplugin/mail_plugin.h"
#include "tests/fixtures/sql/service_output.h"
#include "foundation/paths/settings_light.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/com_servers.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/temp_root.h"

namespace {

using vaultfixture::MailKind;
using vaultfixture::MasterDatabase;
using vaultfixture::VaultDatabase;
using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;

// Gives one entry per recipient, not per mail, in the sink's order: a mail to two people adds two
// strings. Comparing the result with an ordered list therefore checks the order of sending as well
// as the addresses.
Strings RecipientsOf(const std::vector<testsupport::SinkMail>& mails) {
    Strings out;
    for (const auto& mail : mails)
        for (const auto& r : mail.recipients) out.push_back(r);
    return out;
}

// Asks for the size only, with no data buffer, so the answer is whether the value exists and says
// nothing of its content.
bool HasValue(const wchar_t* name) {
    DWORD size = 0;
    return SHGetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, name, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

class MailJobsTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the sink's port is known and can be
    // written to the registry as the plug-in's SMTP port. Retries after a failure are set to 0.
    // Both values must stand before a test runs a job.
    MailJobsTest() {
        vaultfixture::UseMariaDbDialect();
        g_Module.Init();
        SetSmtp(L"Server", L"127.0.0.1");
        DWORD port = static_cast<DWORD>(sink_.port()), retries = 0;
        SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, L"Port", REG_DWORD, &port, sizeof port);
        SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, L"RetriesAfterFailure", REG_DWORD, &retries,
                    sizeof retries);
        const auto& server = testsupport::MariaDbServer::Get();
        server_ = server.server().c_str();
        user_ = server.user().c_str();
        password_ = server.password().c_str();
        // The login goes to the jobs by two ways: MailSender2 takes the three strings as separate
        // pointers, while the jobs made by MakeMailJobs receive it in these settings. Both must
        // name the same server and user.
        settings_.Server = server_;
        settings_.User = user_;
        settings_.Password = password_;
        // A constructor cannot use ASSERT_TRUE, which returns from the function. A failed connect
        // is recorded as a failure here and the test body still runs.
        EXPECT_TRUE(sql_->mbVerfiyConnect(server_, user_, password_, nullptr));
    }

    static void SetSmtp(const wchar_t* name, const std::wstring& value) {
        const std::string bytes = platform::ToUtf16LE(value) + std::string(2, '\0');
        SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, name, REG_SZ, bytes.data(),
                    static_cast<DWORD>(bytes.size()));
    }

    static std::string CacheFolder() {
        SettingsLight paths;
        return platform::ToUtf8(paths.moGetLocation(3).GetString()) + "/MailCache";
    }

    // A file where the cache's folder would be: no body can be written.
    static void BlockCacheFolder() { std::ofstream(CacheFolder()) << "not a folder"; }

    static size_t errorsNaming(const std::wstring& text) {
        size_t count = 0;
        for (const std::wstring& error : vaultfixture::EventTexts("Error"))
            if (error.find(text) != std::wstring::npos) ++count;
        return count;
    }

    // Declared first so that it is destroyed last: the registered server, the sink and the
    // connection below all go before it.
    testsupport::TempRoot root_;
    testsupport::RegisteredServers servers_{{testsupport::MailPluginServerFile()}};
    testsupport::SmtpSink sink_;
    // Shared because MakeMailJobs takes the shared pointer; MailSender2 only borrows the raw one,
    // so the fixture must outlive the job.
    std::shared_ptr<SqlServerConnection> sql_ = std::make_shared<SqlServerConnection>();
    CString server_, user_, password_;
    MailSettings settings_;
};

TEST_F(MailJobsTest, TheNotificationJobSendsTheProcedureMailsAndTheDueCachedOnesInOneBatch) {
    VaultDatabase vault;
    vault.AddMail(MailKind::eNotification, L"anna@example.org", L"New document", L"Hello");
    vault.AddMail(MailKind::eNotification, L"bert@example.org", L"Changed document", L"Hi");
    NotificationMail cached;
    cached.recipients = L"carl@example.org";
    cached.subject = L"From the cache";
    // Storing uses up one retry, so the entry lies in the cache with 1 left, which is still enough
    // for it to be loaded and sent.
    cached.retries = 2;
    MailCache::mvStore(vault.name().c_str(), cached);
    // Reaches the vault as the procedure's argument, seen below as GenerateNotificationMsgs(25).
    // The cycle test leaves the field alone and expects empty brackets.
    settings_.NumActionsToProcess = 25;

    MailSender2 job(sql_.get(), &server_, &user_, &password_, &settings_);
    EXPECT_TRUE(job.mbRun(vault.name().c_str()));

    const auto mails = sink_.Mails();
    EXPECT_EQ(RecipientsOf(mails), (Strings{"anna@example.org", "bert@example.org", "carl@example.org"}));
    ASSERT_EQ(mails.size(), 3u);
    // A second connection to the sink would come from another client port, so equal ports show
    // that one connection carried both mails.
    EXPECT_EQ(mails[2].peerPort, mails[0].peerPort) << "the cached mail goes out in the same batch";
    EXPECT_EQ(vault.Calls(), Texts{L"GenerateNotificationMsgs(25)"});
    std::vector<NotificationMail> left;
    MailCache::mvLoadDue(vault.name().c_str(), left);
    EXPECT_TRUE(left.empty());
}

// The hand-out is committed once its mails are kept: with the SMTP server deferring them they
// wait in the cache and the vault does not hand them out again. A cache that cannot be
// written holds the hand-out back: nothing is sent, the failure is one event per streak, and
// once the cache can be written again the vault hands the mails out and none is lost.
TEST_F(MailJobsTest, TheHandOutIsCommittedOnlyOnceItsMailsAreKept) {
    VaultDatabase vault;
    vault.AddMail(MailKind::eNotification, L"anna@example.org", L"Kept", L"Hello", 3);
    sink_.SetRules({}, {"anna@example.org"});
    MailSender2 job(sql_.get(), &server_, &user_, &password_, &settings_);
    EXPECT_TRUE(job.mbRun(vault.name().c_str()));
    EXPECT_EQ(vault.PendingMails(MailKind::eNotification), 0);
    std::vector<NotificationMail> kept;
    MailCache::mvLoadDue(vault.name().c_str(), kept);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].retries, 2u);

    const std::string folder = CacheFolder();
    const std::string aside = folder + ".aside";
    std::filesystem::rename(folder, aside);
    BlockCacheFolder();
    vault.AddMail(MailKind::eNotification, L"bert@example.org", L"Held back", L"Hi", 2);
    vault.AddMail(MailKind::eNotification, L"carl@example.org", L"Held back", L"Hi", 2);
    sink_.SetRules({}, {"anna@example.org", "bert@example.org", "carl@example.org"});
    for (int cycle = 0; cycle < 2; ++cycle) {
        MailSender2 held(sql_.get(), &server_, &user_, &password_, &settings_);
        settings_.ReadTick = GetTickCount();
        EXPECT_TRUE(held.mbRun(vault.name().c_str())) << "the vault is not paused for the cache's failure";
        EXPECT_TRUE(held.cacheRefused);
        EXPECT_EQ(vault.PendingMails(MailKind::eNotification), 2) << "the hand-out was rolled back";
    }
    EXPECT_TRUE(sink_.Mails().empty()) << "nothing is sent, not even the cached mail";
    EXPECT_EQ(errorsNaming(L"could not be written to the retry cache"), 2u) << "a job on a road of its own reports each time";

    // On the thread's road the failure is one event per streak.
    MailRoad road;
    for (int cycle = 0; cycle < 3; ++cycle) {
        MailSender2 held(sql_.get(), &server_, &user_, &password_, &settings_);
        held.road = &road;
        EXPECT_TRUE(held.mbRun(vault.name().c_str()));
    }
    EXPECT_EQ(errorsNaming(L"could not be written to the retry cache"), 3u);

    // Writable again, with the server still deferring: the mails wait in the cache; then they go.
    std::filesystem::remove(folder);
    std::filesystem::rename(aside, folder);
    MailSender2 again(sql_.get(), &server_, &user_, &password_, &settings_);
    again.road = &road;
    settings_.ReadTick = GetTickCount();
    EXPECT_TRUE(again.mbRun(vault.name().c_str()));
    EXPECT_FALSE(again.cacheRefused);
    EXPECT_EQ(vault.PendingMails(MailKind::eNotification), 0);
    EXPECT_TRUE(sink_.Mails().empty());
    sink_.SetRules({}, {});
    std::vector<NotificationMail> waiting;
    MailCache::mvLoadDue(vault.name().c_str(), waiting);
    EXPECT_EQ(waiting.size(), 3u);
    MailSender2 last(sql_.get(), &server_, &user_, &password_, &settings_);
    settings_.ReadTick = GetTickCount();
    EXPECT_TRUE(last.mbRun(vault.name().c_str()));
    Strings recipients = RecipientsOf(sink_.Mails());
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (Strings{"anna@example.org", "bert@example.org", "carl@example.org"}));
    std::vector<NotificationMail> left;
    MailCache::mvLoadDue(vault.name().c_str(), left);
    EXPECT_TRUE(left.empty());
}

// A procedure that commits its hand-out inside itself cannot have it held back: with the cache
// unwritable its mails go out from memory, and one that the server defers is reported as
// dropped rather than left as a try to come.
TEST_F(MailJobsTest, AProcedureThatCommitsInsideItselfHasItsMailsSentFromMemoryWhenTheCacheCannotBeWritten) {
    VaultDatabase vault;
    vault.Execute(L"DROP PROCEDURE GenerateNotificationMsgs");
    vault.Execute(
        L"CREATE PROCEDURE GenerateNotificationMsgs(IN numActions INT) BEGIN DECLARE batch INT; "
        L"CALL FixtureEnter('GenerateNotificationMsgs', numActions); "
        L"CALL FixtureTakeMails('notification', numActions, batch); COMMIT; "
        L"SELECT Recipients, Subject, Body, Retries, RetryWait FROM FixtureMails WHERE Taken = batch ORDER BY Id; END");
    vault.AddMail(MailKind::eNotification, L"anna@example.org", L"Sent", L"Hello", 2);
    vault.AddMail(MailKind::eNotification, L"bert@example.org", L"Deferred", L"Hi", 2);
    sink_.SetRules({}, {"bert@example.org"});
    std::filesystem::remove_all(CacheFolder());
    BlockCacheFolder();

    MailSender2 job(sql_.get(), &server_, &user_, &password_, &settings_);
    EXPECT_TRUE(job.mbRun(vault.name().c_str()));
    EXPECT_FALSE(job.cacheRefused);
    EXPECT_EQ(vault.PendingMails(MailKind::eNotification), 0);
    EXPECT_EQ(RecipientsOf(sink_.Mails()), Strings{"anna@example.org"});
    EXPECT_EQ(errorsNaming(L"1 mails of database '" + vault.name() + L"' are dropped"), 1u);
    EXPECT_EQ(errorsNaming(L"could not be written to the retry cache"), 0u);
}

TEST_F(MailJobsTest, AFailedProcedureFailsTheJobAndLeavesTheCacheAlone) {
    VaultDatabase vault;
    vault.AddMail(MailKind::eNotification, L"anna@example.org", L"New document", L"Hello");
    vault.FailProcedure(L"GenerateNotificationMsgs");
    NotificationMail cached;
    cached.recipients = L"carl@example.org";
    cached.retries = 2;
    MailCache::mvStore(vault.name().c_str(), cached);

    MailSender2 job(sql_.get(), &server_, &user_, &password_, &settings_);
    EXPECT_FALSE(job.mbRun(vault.name().c_str()));
    EXPECT_TRUE(sink_.Mails().empty());
    std::vector<NotificationMail> left;
    MailCache::mvLoadDue(vault.name().c_str(), left);
    ASSERT_EQ(left.size(), 1u);
    // The 2 set above became 1 through the test's own mvStore. Had the job stored the entry again,
    // 0 would be left.
    EXPECT_EQ(left[0].retries, 1u);
}

TEST_F(MailJobsTest, ACycleRunsTheThreeJobsOverTheRunnableVaultsAndSavesTheCheckTimes) {
    MasterDatabase master;
    VaultDatabase good(L"good"), broken(L"broken");
    master.AddVault(good.name());
    master.AddVault(broken.name());
    good.AddMail(MailKind::eNotification, L"notify@example.org", L"Notification", L"n");
    good.AddMail(MailKind::eDeadline, L"deadline@example.org", L"Deadline", L"d");
    good.AddMail(MailKind::eStatusDeadline, L"status@example.org", L"Status deadline", L"s");
    broken.AddMail(MailKind::eDeadline, L"never@example.org", L"Deadline", L"d");
    broken.FailProcedure(L"GenerateNotificationMsgs");
    auto roster = std::make_shared<TesmiraDatabases>();
    roster->mvRefresh(*sql_);
    std::unique_ptr<IMailJobs> jobs = MakeMailJobs(sql_, roster);

    // As the main mail thread calls them in a notification cycle.
    auto cycle = [&] {
        // The main thread reads its settings at the start of each cycle, which starts the
        // time allowed for sending; the wait for the master database above must not use it up.
        settings_.ReadTick = GetTickCount();
        jobs->mvRunNotificationJob(settings_);
        if (jobs->mbDeadlineJobDue()) jobs->mvRunDeadlineJob(settings_);
        if (jobs->mbStatusDeadlineJobDue()) jobs->mvRunStatusDeadlineJob(settings_);
        jobs->mvEndCycle();
    };
    cycle();
    EXPECT_EQ(RecipientsOf(sink_.Mails()),
              (Strings{"notify@example.org", "deadline@example.org", "status@example.org"}));
    EXPECT_EQ(good.Calls(), (Texts{L"GenerateNotificationMsgs()", L"GenerateDeadlineNotificationMsgs(0)",
                                   L"UpdateDocumentStatusDeadline()", L"GenerateStatusDeadlineMsgs()"}));
    // The failed call was rolled back with its hand-out; the paused vault ran no other job.
    EXPECT_TRUE(broken.Calls().empty()) << "a failing vault is paused for every job";
    EXPECT_EQ(broken.PendingMails(MailKind::eDeadline), 1);
    EXPECT_TRUE(HasValue(L"LastDeadlineCheck"));
    EXPECT_TRUE(HasValue(L"LastStatusDeadlineCheck"));

    // The next cycle, soon after: only the notification job is due.
    good.AddMail(MailKind::eNotification, L"again@example.org", L"Notification", L"n");
    cycle();
    const Strings recipients = RecipientsOf(sink_.Mails());
    ASSERT_FALSE(recipients.empty());
    EXPECT_EQ(recipients.back(), "again@example.org");
    const Texts calls = good.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls.back(), L"GenerateNotificationMsgs()");
}

}  // namespace
