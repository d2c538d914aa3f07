// Notification mails from a vault database to the SMTP server, through the whole service:
// TesmiraDbServer runs as a plain process, cycling every second, against a master database
// and one vault of the run's MariaDB server; the test plays the SMTP server's part (up, down,
// refusing for a while, silent) and the administrator's (settings, stop, kill).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/paths/settings_light.h"
#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "suite/mailplugin/mail_plugin.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/peers/stalling_smtp_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/com_servers.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using vaultfixture::MailKind;
using vaultfixture::MasterDatabase;
using vaultfixture::VaultDatabase;
using Strings = std::vector<std::string>;

const std::string kProgram = TESMIRA_DBSERVER_EXE;
constexpr wchar_t kSecretName[] = L"TesmiraSqlLogin";

std::string ReadFile(const std::string& path) { return testsupport::ReadWholeTextFile(path); }

// The service as a plain process, its standard output and errors appended to a file.
testsupport::ChildProcess StartService(const std::string& output, const char* argument = nullptr) {
    return testsupport::ChildProcess::Appending(kProgram, output, argument);
}

// Registers the program as a plain process (its AppID), as an administrator does once.
void RegisterProgram(const std::string& output) {
    testsupport::ChildProcess registration = StartService(output, "-RegServer");
    ASSERT_EQ(registration.Wait(), 0) << ReadFile(output);
}

// One entry of the retry cache as the registry holds it.
struct CacheEntry {
    std::wstring name;
    std::map<std::wstring, std::wstring> strings;  // Filename, Email, Last Run, Subject
    std::map<std::wstring, DWORD> numbers;         // Retries, Retry Wait
};

std::wstring CacheKey(const std::wstring& database) {
    return std::wstring(kProductKeyPath) + L"\\MailCache\\" + database;
}

std::vector<CacheEntry> CacheEntries(const std::wstring& database) {
    std::vector<CacheEntry> entries;
    Registry key;
    if (!key.mbOpen(HKEY_CURRENT_USER, CacheKey(database).c_str(), KEY_READ, 0)) return entries;
    CString name;
    for (DWORD i = 0; key.mbEnumSubKey(i, &name); ++i) {
        CacheEntry entry;
        entry.name.assign(name.GetString(), name.GetLength());
        const std::wstring path = CacheKey(database) + L"\\" + entry.name;
        for (const wchar_t* value : {L"Filename", L"Email", L"Last Run", L"Subject"}) {
            BYTE data[8192];
            DWORD size = sizeof data;
            if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size) ==
                ERROR_SUCCESS)
                entry.strings[value] = platform::RegStringText(data, size);
        }
        for (const wchar_t* value : {L"Retries", L"Retry Wait"}) {
            DWORD data = 0, size = sizeof data;
            if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size) ==
                ERROR_SUCCESS)
                entry.numbers[value] = data;
        }
        entries.push_back(entry);
    }
    return entries;
}

// Moves an entry's last try back by `seconds`, as if that time had passed.
void Age(const std::wstring& database, const CacheEntry& entry, long long seconds) {
    const long long lastRun = std::stoll(entry.strings.at(L"Last Run"));
    const std::string bytes = platform::ToUtf16LE(std::to_wstring(lastRun - seconds)) + std::string(2, '\0');
    ASSERT_EQ(SHSetValueW(HKEY_CURRENT_USER, (CacheKey(database) + L"\\" + entry.name).c_str(), L"Last Run", REG_SZ,
                          bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

// An entry whose values are all written: "Last Run" is written last.
bool IsWhole(const CacheEntry& entry) {
    return entry.strings.count(L"Email") && entry.strings.count(L"Filename") && entry.strings.count(L"Last Run");
}

// The recipients of the mails that wait whole in the database's retry cache.
std::set<std::string> WaitingRecipients(const std::wstring& database) {
    std::set<std::string> waiting;
    for (const CacheEntry& entry : CacheEntries(database))
        if (IsWhole(entry)) waiting.insert(platform::ToUtf8(entry.strings.at(L"Email")));
    return waiting;
}

std::map<std::string, int> DeliveriesPerRecipient(const std::vector<testsupport::SinkMail>& mails) {
    std::map<std::string, int> count;
    for (const auto& mail : mails)
        for (const auto& r : mail.recipients) ++count[r];
    return count;
}

// A TCP server on loopback that takes connections (the kernel completes them) and never says a
// word, so a client waits for its greeting.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no silent server";
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class MailFlowTest : public ::testing::Test {
protected:
    MailFlowTest() {
        vaultfixture::ConfigureServiceLogin(kSecretName, 1);
        SetDword(kMailServiceKeyPath, L"Log", 1);

        const std::string host = platform::ToUtf16LE(L"127.0.0.1") + std::string(2, '\0');
        SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, L"Server", REG_SZ, host.data(),
                    static_cast<DWORD>(host.size()));
        SetDword(kMailPluginSmtpKeyPath, L"Port", static_cast<DWORD>(sink_.port()));
        SetDword(kMailPluginSmtpKeyPath, L"RetriesAfterFailure", 0);
        master_.AddVault(vault_.name());
        output_ = root_.path() + "/service.out";
        RegisterProgram(output_);
    }

    static void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
        ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
    }

    std::string Output() const { return ReadFile(output_); }

    // Whether every one of these mails, handed out by the vault, is journalled whole in the
    // retry cache or was delivered: from then on no kill can lose them.
    bool Journalled(const Strings& mails) const {
        const std::set<std::string> waiting = WaitingRecipients(vault_.name());
        const std::map<std::string, int> delivered = DeliveriesPerRecipient(sink_.Mails());
        for (const std::string& mail : mails)
            if (!waiting.count(mail) && !delivered.count(mail)) return false;
        return true;
    }

    testsupport::TempRoot root_;
    testsupport::RegisteredServers servers_{{testsupport::MailPluginServerFile()}};
    testsupport::SmtpSink sink_;
    MasterDatabase master_;
    VaultDatabase vault_{L"mailflow"};
    std::string output_;
};

TEST_F(MailFlowTest, ThreeMailsForDifferentRecipientsArriveEachWithExactlyItsOwnRecipientsSubjectAndBody) {
    vault_.AddMail(MailKind::eNotification, L"anna@example.org", L"Document released", L"Line one\nLine two");
    vault_.AddMail(MailKind::eNotification, L"bert@example.org;carl@example.org", L"Review due", L"Please review.");
    vault_.AddMail(MailKind::eNotification, L"dora@example.org", L"Gr\u00fc\u00dfe aus dem Archiv", L"\u00c4nderung");
    {
        testsupport::ChildProcess service = StartService(output_);
        ASSERT_TRUE(Eventually([&] { return !service.Running() || sink_.Mails().size() >= 3; })) << Output();
        std::this_thread::sleep_for(1500ms);  // one more cycle: nothing is sent again
        ASSERT_TRUE(service.Running()) << Output();
        EXPECT_EQ(service.Stop(SIGTERM), 0) << Output();
    }
    const std::vector<testsupport::SinkMail> mails = sink_.Mails();
    ASSERT_EQ(mails.size(), 3u) << Output();
    EXPECT_EQ(mails[0].recipients, Strings{"anna@example.org"});
    EXPECT_EQ(mails[1].recipients, (Strings{"bert@example.org", "carl@example.org"}));
    EXPECT_EQ(mails[2].recipients, Strings{"dora@example.org"});
    EXPECT_EQ(mails[0].Header("To"), "anna@example.org");
    EXPECT_EQ(mails[1].Header("To"), "bert@example.org, carl@example.org");
    EXPECT_EQ(mails[2].Header("To"), "dora@example.org");
    EXPECT_EQ(mails[0].Header("Subject"), "Document released");
    EXPECT_EQ(mails[1].Header("Subject"), "Review due");
    EXPECT_EQ(mails[2].Header("Subject"), platform::ToUtf8(L"Gr\u00fc\u00dfe aus dem Archiv"));
    EXPECT_EQ(mails[0].body, "Line one\nLine two\n");
    EXPECT_EQ(mails[1].body, "Please review.\n");
    EXPECT_EQ(mails[2].body, platform::ToUtf8(L"\u00c4nderung\n"));
    for (const testsupport::SinkMail& mail : mails) {
        EXPECT_EQ(mail.Header("From"), "VELTRANO VLT MailService <VELTRANO_VLT@noreply>");
    }
    EXPECT_TRUE(CacheEntries(vault_.name()).empty());
    EXPECT_EQ(vault_.PendingMails(MailKind::eNotification), 0);
}

TEST_F(MailFlowTest, WithTheSmtpServerDownTheMailsWaitInTheRetryCacheAndGoOutOnceWhenItIsBack) {
    vault_.AddMail(MailKind::eNotification, L"anna@example.org", L"First", L"Line one\nLine two", 3, 1);
    vault_.AddMail(MailKind::eNotification, L"bert@example.org", L"Second", L"Short", 3, 1);
    vault_.AddMail(MailKind::eNotification, L"carl@example.org", L"Third", L"Third body", 3, 1);
    sink_.Stop();
    {
        testsupport::ChildProcess service = StartService(output_);
        // The mails are in the cache before their first try, so the try's failure and its
        // count in the entries are waited for too.
        ASSERT_TRUE(Eventually([&] {
            if (!service.Running()) return true;
            const std::vector<CacheEntry> now = CacheEntries(vault_.name());
            if (now.size() < 3 || Output().find("Send mail failed\nError:\n") == std::string::npos) return false;
            for (const CacheEntry& entry : now)
                if (!entry.numbers.count(L"Retries") || entry.numbers.at(L"Retries") != 2u) return false;
            return true;
        })) << Output();
        EXPECT_EQ(service.Stop(SIGTERM), 0) << Output();
    }

    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::vector<CacheEntry> entries = CacheEntries(vault_.name());
    ASSERT_EQ(entries.size(), 3u);
    std::map<std::wstring, const CacheEntry*> byRecipient;
    for (const CacheEntry& entry : entries) {
        EXPECT_EQ(entry.name.rfind(L"MC", 0), 0u);
        EXPECT_EQ(entry.numbers.at(L"Retries"), 2u) << "retries - 1";
        EXPECT_EQ(entry.numbers.at(L"Retry Wait"), 1u);
        EXPECT_NEAR(std::stoll(entry.strings.at(L"Last Run")), now, 120);
        const fs::path body = platform::ToUtf8(entry.strings.at(L"Filename"));
        EXPECT_EQ(body.filename().string(), platform::ToUtf8(entry.name) + ".TMP");
        EXPECT_EQ(ReadFile(body.string()).substr(0, 2), "\xFF\xFE") << "UTF-16LE with its byte-order mark";
        byRecipient[entry.strings.at(L"Email")] = &entry;
    }
    ASSERT_EQ(byRecipient.size(), 3u);
    EXPECT_EQ(byRecipient[L"anna@example.org"]->strings.at(L"Subject"), L"First");
    const std::string twoLines = ReadFile(platform::ToUtf8(byRecipient[L"anna@example.org"]->strings.at(L"Filename")));
    EXPECT_EQ(twoLines, "\xFF\xFE" + platform::ToUtf16LE(L"Line one\r\nLine two")) << "a line feed is kept as CR LF";
    EXPECT_NE(twoLines.find(std::string("\x0D\x00\x0A\x00", 4)), std::string::npos);
    EXPECT_NE(Output().find("Send mail failed\nError:\n"), std::string::npos) << Output();

    // The server is back; the entries' wait of one minute has passed.
    sink_.Restart();
    for (const CacheEntry& entry : entries) Age(vault_.name(), entry, 61);
    {
        testsupport::ChildProcess service = StartService(output_);
        ASSERT_TRUE(Eventually([&] { return !service.Running() || CacheEntries(vault_.name()).empty(); })) << Output();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(service.Stop(SIGTERM), 0) << Output();
    }
    EXPECT_EQ(DeliveriesPerRecipient(sink_.Mails()),
              (std::map<std::string, int>{{"anna@example.org", 1}, {"bert@example.org", 1}, {"carl@example.org", 1}}));
    EXPECT_EQ(sink_.Mails()[0].body, "Line one\nLine two\n");
    for (const CacheEntry& entry : entries)
        EXPECT_FALSE(fs::exists(platform::ToUtf8(entry.strings.at(L"Filename")))) << "its body file is gone";
}

// A mail that the service has taken from the vault is journalled in the retry cache before its
// first try: killed while it waits for an SMTP server that never answers, the service leaves
// every mail there with all its retries, and after the restart they go out at once although
// their retry wait is an hour.
TEST_F(MailFlowTest, MailsJournalledBeforeACrashGoOutAtOnceAfterTheRestartWithAllTheirRetries) {
    const Strings recipients = {"anna@example.org", "bert@example.org", "carl@example.org"};
    for (const std::string& recipient : recipients)
        vault_.AddMail(MailKind::eNotification, platform::FromUtf8(recipient), L"To " + platform::FromUtf8(recipient),
                       L"Line one\nLine two", 3, 60);
    SilentServer silent;
    SetDword(kMailPluginSmtpKeyPath, L"Port", static_cast<DWORD>(silent.port()));
    {
        testsupport::ChildProcess service = StartService(output_);
        ASSERT_TRUE(Eventually([&] { return !service.Running() || Journalled(recipients); })) << Output();
        ASSERT_TRUE(service.Running()) << Output();
        service.Stop(SIGKILL);
    }
    ASSERT_EQ(vault_.PendingMails(MailKind::eNotification), 0) << "the vault has handed the mails out";
    std::vector<CacheEntry> entries = CacheEntries(vault_.name());
    ASSERT_EQ(entries.size(), recipients.size());
    for (const CacheEntry& entry : entries) {
        SCOPED_TRACE(platform::ToUtf8(entry.name));
        EXPECT_EQ(entry.numbers.at(L"Retries"), 3u) << "no try has used a retry";
        EXPECT_EQ(entry.numbers.at(L"Retry Wait"), 60u);
        EXPECT_EQ(entry.strings.at(L"Last Run"), L"0") << "never tried";
        EXPECT_EQ(entry.strings.at(L"Subject"), L"To " + entry.strings.at(L"Email"));
        EXPECT_EQ(ReadFile(platform::ToUtf8(entry.strings.at(L"Filename"))),
                  "\xFF\xFE" + platform::ToUtf16LE(L"Line one\r\nLine two"));
    }

    SetDword(kMailPluginSmtpKeyPath, L"Port", static_cast<DWORD>(sink_.port()));
    {
        testsupport::ChildProcess service = StartService(output_);
        ASSERT_TRUE(Eventually([&] { return !service.Running() || CacheEntries(vault_.name()).empty(); })) << Output();
        EXPECT_EQ(service.Stop(SIGTERM), 0) << Output();
    }
    EXPECT_EQ(DeliveriesPerRecipient(sink_.Mails()),
              (std::map<std::string, int>{{"anna@example.org", 1}, {"bert@example.org", 1}, {"carl@example.org", 1}}));
    for (const CacheEntry& entry : entries)
        EXPECT_FALSE(fs::exists(platform::ToUtf8(entry.strings.at(L"Filename")))) << "its body file is gone";
}

// An SMTP server that takes the connection and then never answers, or answers one byte every
// 2 s, would hold the service's send for its time-outs; the stop ends the exchange at once, so
// the service ends within 10 s of SIGTERM (the service manager's stop takes the same road),
// the mail waits with all its retries, and after a restart with a working server it goes out
// once.
TEST_F(MailFlowTest, WithTheSmtpServerStalledTheServiceStopsWithinTenSecondsAndTheMailGoesOutOnceLater) {
    struct Case {
        const char* what;
        const char* at;
        testpeers::StallingSmtpPeer::Then then;
    } cases[] = {{"silent after the connect", "", testpeers::StallingSmtpPeer::Then::kStall},
                 {"dripping its reply to MAIL", "MAIL", testpeers::StallingSmtpPeer::Then::kDrip}};
    SetDword(kMailPluginSmtpKeyPath, L"RetriesAfterFailure", 5);
    std::map<std::string, int> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string recipient = std::string(*c.at ? "drip" : "silent") + "@example.org";
        expected[recipient] = 1;
        vault_.AddMail(MailKind::eNotification, platform::FromUtf8(recipient), L"Held", L"Body", 3, 60);
        {
            testpeers::StallingSmtpPeer peer(c.at, c.then, 2s);
            SetDword(kMailPluginSmtpKeyPath, L"Port", peer.port());
            testsupport::ChildProcess service = StartService(output_);
            ASSERT_TRUE(peer.WaitForStall(30s)) << Output();
            ASSERT_TRUE(Journalled({recipient}));
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(service.Stop(SIGTERM, 10s), 0) << Output();
            EXPECT_EQ(peer.stalls(), 1) << "the aborted send was not tried again";
        }
        std::vector<CacheEntry> entries = CacheEntries(vault_.name());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].numbers.at(L"Retries"), 3u) << "the aborted send used no retry";
        EXPECT_EQ(entries[0].strings.at(L"Last Run"), L"0") << "never tried: due at once";
        EXPECT_EQ(Output().find("Send mail failed"), std::string::npos) << Output();

        SetDword(kMailPluginSmtpKeyPath, L"Port", static_cast<DWORD>(sink_.port()));
        {
            testsupport::ChildProcess service = StartService(output_);
            ASSERT_TRUE(Eventually([&] { return !service.Running() || CacheEntries(vault_.name()).empty(); }))
                << Output();
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(service.Stop(SIGTERM), 0) << Output();
        }
        EXPECT_EQ(DeliveriesPerRecipient(sink_.Mails()), expected);
    }
}

// Kills the service at random moments, restarting it each time: right after its start, while
// it journals a large batch, while it sends, right after the SMTP server accepted a mail, and
// while new mails keep arriving in the vault; some rounds make the server defer a few
// recipients, so that entries are also renewed under the kill. After every kill each mail the
// vault was given is delivered, waits whole in the retry cache, or is still the vault's own
// (a hand-out that was not committed). A mail may go out twice only when a kill hit one of the
// two windows that allow it: after the server's acceptance and before the entry's removal, or
// after the journal and before the vault's commit (the mail is then both in the cache and the
// vault's again). In the end every mail is delivered and the cache is empty.
// TESMIRA_KILLS sets the number of kills (12 by default; scripts/kill-mail runs 100 and more)
// and TESMIRA_KILL_SEED the seed.
TEST_F(MailFlowTest, KillingTheServiceAtAnyMomentNeverLosesAMailAndSendsOneTwiceOnlyInItsWindows) {
    const char* killsSetting = std::getenv("TESMIRA_KILLS");
    const char* seedSetting = std::getenv("TESMIRA_KILL_SEED");
    const int kKills = killsSetting ? std::max(1, std::atoi(killsSetting)) : 12;
    const unsigned seed = seedSetting ? static_cast<unsigned>(std::strtoul(seedSetting, nullptr, 10))
                                      : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    vault_.Execute(L"SET SESSION group_concat_max_len = 16777216");

    Strings recipients;  // every mail given to the vault so far, one recipient each
    auto addMails = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int n = static_cast<int>(recipients.size());
            recipients.push_back("user" + std::to_string(n) + "@example.org");
            vault_.AddMail(MailKind::eNotification, platform::FromUtf8(recipients.back()),
                           L"Mail " + std::to_wstring(n), L"Body\nof mail " + std::to_wstring(n), 1000, 0);
        }
    };
    auto pendingInVault = [&] {
        std::set<std::string> pending;
        const std::wstring all = vault_.db().QueryValue(
            L"SELECT COALESCE(GROUP_CONCAT(Recipients SEPARATOR ','), '') FROM FixtureMails WHERE Taken = 0");
        std::stringstream list(platform::ToUtf8(all));
        for (std::string item; std::getline(list, item, ',');)
            if (!item.empty()) pending.insert(item);
        return pending;
    };

    addMails(80);
    std::map<std::string, int> windowHits;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        Strings defer;
        if (random() % 3 == 0)
            for (const std::string& recipient : recipients)
                if (random() % 5 == 0) defer.push_back(recipient);
        sink_.SetRules({}, defer);
        const std::map<std::string, int> before = DeliveriesPerRecipient(sink_.Mails());
        const size_t acceptedBefore = sink_.Mails().size();
        if (kill % 10 == 5) addMails(60);  // a large batch to journal

        testsupport::ChildProcess service = StartService(output_);
        switch (random() % 4) {
        case 0:  // right after the start
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
            break;
        case 1:  // right after the server accepted a mail
            Eventually([&] { return !service.Running() || sink_.Mails().size() > acceptedBefore; }, 10s);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
            break;
        default:  // at any moment of the first cycles, with new mails arriving meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
            addMails(static_cast<int>(random() % 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
        }
        ASSERT_TRUE(service.Running()) << Output();
        service.Stop(SIGKILL);
        // A message whose data had reached the server before the kill is written out by the
        // server a moment later.
        std::this_thread::sleep_for(300ms);

        const std::set<std::string> inVault = pendingInVault();
        const std::map<std::string, int> delivered = DeliveriesPerRecipient(sink_.Mails());
        const std::set<std::string> waiting = WaitingRecipients(vault_.name());
        int acceptanceHits = 0;
        for (const std::string& recipient : recipients) {
            const int now = delivered.count(recipient) ? delivered.at(recipient) : 0;
            const int then = before.count(recipient) ? before.at(recipient) : 0;
            ASSERT_TRUE(now > 0 || waiting.count(recipient) || inVault.count(recipient)) << recipient << " was lost";
            if (waiting.count(recipient) && now > then) {
                ++acceptanceHits;
                ++windowHits[recipient];
            }
            if (waiting.count(recipient) && inVault.count(recipient)) ++windowHits[recipient];
        }
        EXPECT_LE(acceptanceHits, 1) << "only the mail in flight lies between the server's acceptance and its removal";
    }

    // Left alone with a server that takes everything, the service sends every mail and empties
    // its cache.
    sink_.SetRules({}, {});
    {
        testsupport::ChildProcess service = StartService(output_);
        ASSERT_TRUE(Eventually([&] {
            return !service.Running() || (CacheEntries(vault_.name()).empty() && pendingInVault().empty());
        }, 120s)) << Output();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(service.Stop(SIGTERM), 0) << Output();
    }

    const std::map<std::string, int> delivered = DeliveriesPerRecipient(sink_.Mails());
    int twice = 0;
    for (const std::string& recipient : recipients) {
        const auto found = delivered.find(recipient);
        ASSERT_NE(found, delivered.end()) << recipient << " was lost";
        const int hits = windowHits.count(recipient) ? windowHits.at(recipient) : 0;
        EXPECT_LE(found->second - 1, hits) << recipient << " was sent again without a kill in its window";
        twice += found->second - 1;
    }
    EXPECT_EQ(delivered.size(), recipients.size());
    RecordProperty("kills", kKills);
    RecordProperty("sent_twice", twice);
    std::printf("kills %d, mails %zu, sent twice %d, seed %u\n", kKills, recipients.size(), twice, seed);
    EXPECT_TRUE(CacheEntries(vault_.name()).empty());
    // What the kills left between a body file and its entry went at the next start.
    SettingsLight paths;
    const fs::path folder = fs::path(platform::ToUtf8(paths.moGetLocation(3).GetString())) / "MailCache";
    Strings bodies;
    if (fs::exists(folder))
        for (const auto& file : fs::directory_iterator(folder)) bodies.push_back(file.path().filename().string());
    EXPECT_TRUE(bodies.empty()) << bodies.size() << " body files left, such as " << bodies.front();
}

}  // namespace
