// The vault operations against the private MariaDB server with the fixture databases: the
// procedures' result layouts, the version test and the master list as the service meets them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "dbserver/service/service_module.h"
#include "dbserver/trace/trace_log.h"
#include "dbserver/vaultdb/sql_server_connection.h"
#include "foundation/errors/error_texts.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "foundation/registry/registry.h"
#include "platform/core/utf16.h"
#include "tests/support/stall_proxy.h"
#include "tests/support/temp_root.h"

namespace {

using vaultfixture::MailKind;
using vaultfixture::MasterDatabase;
using vaultfixture::SystemInfoRow;
using vaultfixture::VaultDatabase;
using Texts = std::vector<std::wstring>;

// Copies by stored length, not up to a terminator, so a CString holding an embedded null character
// is still compared whole.
std::wstring Text(const CString& s) { return std::wstring(s.GetString(), s.GetLength()); }

// The 16 bytes of each GUID all differ, so a field read in the wrong byte order cannot compare
// equal. On a little-endian machine kGuid1 lies in memory as 04 03 02 01 06 05 08 07 and then 09
// to 10.
constexpr GUID kGuid1 = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
constexpr GUID kGuid2 = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};

// A GUID is 4 + 2 + 2 + 8 = 16 bytes without padding, so comparing the raw memory compares exactly
// the value.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gives each test a connection that is already open in sql_. Members are destroyed in reverse
// order, so sql_ goes before the temporary root it was used under.
class VaultOperationsTest : public testing::Test {
protected:
    void SetUp() override {
        // The dialect comes before the connect below, so that the connection made there already
        // speaks it.
        vaultfixture::UseMariaDbDialect();
        g_Module.Init();
        const auto& server = testsupport::MariaDbServer::Get();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs its statements
        // on an unopened sql_.
        ASSERT_TRUE(sql_.mbVerfiyConnect(server.server().c_str(), server.user().c_str(), server.password().c_str(),
                                         nullptr));
    }

    testsupport::TempRoot root_;
    SqlServerConnection sql_;
};

// Checks that listing appends in the order the master database gives. The vaults are added as
// zeta, odd, Alpha, which is not alphabetical, so a sorted list would fail here.
TEST_F(VaultOperationsTest, TheMasterDatabaseListsTheVaultsInItsOrder) {
    MasterDatabase master;
    // Tracing is on before the first listing, because the expected lines are the complete trace,
    // from the opening line to the one the listing writes.
    SetTraceOn(true);
    OpenTraceLog();
    std::vector<CString> names;
    sql_.mvGetVaultDbs(names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(vaultfixture::TraceLines(), Texts({L"**** Opened ****", L"Getting dbs from server"}))
        << "an empty list is no failure";

    master.AddVault(L"zeta");
    master.AddVault(std::wstring(vaultfixture::kAwkwardStem) + L"_1");
    master.AddVault(L"Alpha");
    // The entry already present must survive: 1 old name + 3 vaults = 4, with the vaults starting
    // at index 1.
    names = {L"before"};
    sql_.mvGetVaultDbs(names);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(Text(names[1]), L"zeta");
    EXPECT_EQ(Text(names[2]), L"odd ]`vault_1");
    EXPECT_EQ(Text(names[3]), L"Alpha");
}

// Runs the version test over one vault per row of the table. In each row exactly one of supported,
// wrongVersion and error is true: a vault that is too old or too new is not an error, and
// unreadable version data is not a wrong version.
TEST_F(VaultOperationsTest, TheVersionTestReadsSystemInfo) {
    struct Case {
        const char* what;
        // No value here stands for a vault without SystemInfo, whereas a row whose own members are
        // empty stands for NULL columns in an existing SystemInfo.
        std::optional<SystemInfoRow> info;
        bool supported, wrongVersion, error;
    };
    const Case cases[] = {
        {"current", SystemInfoRow{3400, 0, L"0"}, true, false, false},
        {"current with a demanded client it meets", SystemInfoRow{3450, 2, L"3300.0"}, true, false, false},
        {"demands a newer service pack", SystemInfoRow{3400, 1, L"3400.1"}, false, true, false},
        {"too new", SystemInfoRow{3500, 0, L"0"}, false, true, false},
        // Below 1700 the point release and service pack are not read at all: their NULLs
        // would fail the test otherwise.
        {"old", SystemInfoRow{1600, std::nullopt, std::nullopt}, false, true, false},
        {"version NULL", SystemInfoRow{std::nullopt, 0, L"0"}, false, false, true},
        {"service pack NULL is empty", SystemInfoRow{3400, 0, std::nullopt}, true, false, false},
        {"point release NULL", SystemInfoRow{3400, std::nullopt, L"0"}, false, false, true},
        {"no SystemInfo", std::nullopt, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VaultDatabase vault(L"version", c.info);
        // Both flags start as true, so the expected false values only come out if the call itself
        // clears them.
        bool wrong = true, error = true;
        EXPECT_EQ(sql_.mbIsSupported(vault.name().c_str(), &wrong, &error), c.supported);
        EXPECT_EQ(wrong, c.wrongVersion);
        EXPECT_EQ(error, c.error);
    }
    VaultDatabase empty(L"empty");
    // The table exists but has no row, a different path from the "no SystemInfo" case above. Here
    // the flags start as false, so the call has to set error itself.
    empty.Execute(L"DELETE FROM SystemInfo");
    bool wrong = false, error = false;
    EXPECT_FALSE(sql_.mbIsSupported(empty.name().c_str(), &wrong, &error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(vaultfixture::EventTexts("Error").empty()) << "the version test reports nothing";
}

// Both databases hold a waiting notification mail, and the first has a name containing a bracket
// and a backtick. A call that quoted the name wrongly could not reach it, and one that ran
// elsewhere would show up in the second.
TEST_F(VaultOperationsTest, NotificationMailsComeFromTheDatabaseNamedExactly) {
    VaultDatabase awkward(vaultfixture::kAwkwardStem);
    VaultDatabase other(L"other");
    for (int i = 1; i <= 3; ++i)
        awkward.AddMail(MailKind::eNotification, L"r" + std::to_wstring(i) + L"@example.org",
                        L"Subject " + std::to_wstring(i), L"Line one\nLine two", i, 10 * i);
    other.AddMail(MailKind::eNotification, L"other@example.org", L"x", L"y");

    std::vector<NotificationMail> mails;
    // The limit 2 is passed to the procedure as its argument, while 0 leaves the argument out and
    // means no limit. The first call takes two mails and the second appends the one left, so the
    // vector ends with 2 + 1 = 3.
    ASSERT_TRUE(sql_.mbGenerateNotificationMsgs(awkward.name().c_str(), mails, 2));
    ASSERT_TRUE(sql_.mbGenerateNotificationMsgs(awkward.name().c_str(), mails, 0));
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(Text(mails[0].recipients), L"r1@example.org");
    EXPECT_EQ(Text(mails[1].subject), L"Subject 2");
    EXPECT_EQ(Text(mails[2].body), L"Line one\nLine two");
    // The third mail was added with i = 3, which gives 3 retries and a wait of 10 * 3 = 30.
    EXPECT_EQ(mails[2].retries, 3u);
    EXPECT_EQ(mails[2].retryWait, 30u);
    EXPECT_EQ(awkward.Calls(), Texts({L"GenerateNotificationMsgs(2)", L"GenerateNotificationMsgs()"}));
    // The other vault must show neither a call nor a hand-out; its single mail is still pending.
    EXPECT_TRUE(other.Calls().empty());
    EXPECT_EQ(other.PendingMails(MailKind::eNotification), 1);
}

// A NULL count is no reason to fail a call: the row reads as 0 retries, as a negative count
// does, and every mail of the call is there.
TEST_F(VaultOperationsTest, ANullOrNegativeCountReadsAsZeroAndTheCallKeepsEveryMail) {
    VaultDatabase vault;
    vault.AddMail(MailKind::eNotification, L"a@example.org", L"s", L"b", 1, 1);
    vault.AddMail(MailKind::eNotification, L"b@example.org", L"s", L"b", 1, 1);
    vault.AddMail(MailKind::eNotification, L"c@example.org", L"s", L"b", -4, 2);
    // Only the middle mail gets the NULLs, so its neighbours show that the row is neither dropped
    // nor ends the reading early.
    vault.Execute(L"UPDATE FixtureMails SET Retries = NULL, RetryWait = NULL WHERE Recipients = 'b@example.org'");
    std::vector<NotificationMail> mails;
    ASSERT_TRUE(sql_.mbGenerateNotificationMsgs(vault.name().c_str(), mails, 0));
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0].retries, 1u);
    EXPECT_EQ(mails[1].retries, 0u);
    EXPECT_EQ(mails[1].retryWait, 0u);
    // The stored -4 must come out as 0. The field is compared with unsigned values, and a plain
    // conversion would turn -4 into a huge number of retries.
    EXPECT_EQ(mails[2].retries, 0u);
    EXPECT_TRUE(vaultfixture::EventTexts("Error").empty());
}

// A procedure that fails on the server makes the call return false and writes one error event
// naming the statement, without closing the connection.
TEST_F(VaultOperationsTest, AFailingProcedureIsReported) {
    VaultDatabase vault;
    vault.FailProcedure(L"GenerateStatusDeadlineMsgs");
    std::vector<NotificationMail> mails;
    EXPECT_FALSE(sql_.mbGenerateStatusDeadlineMsgs(vault.name().c_str(), mails));
    const Texts errors = vaultfixture::EventTexts("Error");
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a "begins with" test. What
    // follows "Failed:" is left open.
    EXPECT_EQ(errors[0].rfind(L"EXEC GenerateStatusDeadlineMsgs\n\nFailed:\n", 0), 0u);
    EXPECT_TRUE(sql_.mbIsConnected()) << "a failed procedure leaves the connection as it is";
}

// The hand-out of a procedure run in a transaction is undone unless it is committed: by a
// rollback, and by the server when the connection ends before the commit (a crash).
TEST_F(VaultOperationsTest, AHandOutInATransactionStaysOnlyOnceItIsCommitted) {
    VaultDatabase vault;
    vault.AddMail(MailKind::eNotification, L"a@example.org", L"s", L"b");
    const auto& server = testsupport::MariaDbServer::Get();
    // The rounds share one mail, so their order matters: the first two must put it back for the
    // next, and only the last, the commit, uses it up.
    for (const char* end : {"rollback", "connection lost", "commit"}) {
        SCOPED_TRACE(end);
        // Connects anew in each round, since the "connection lost" round leaves sql_ closed and
        // the commit round could not begin a transaction on it.
        ASSERT_TRUE(sql_.mbVerfiyConnect(server.server().c_str(), server.user().c_str(), server.password().c_str(),
                                         nullptr));
        ASSERT_TRUE(sql_.mbBeginTransaction());
        std::vector<NotificationMail> mails;
        ASSERT_TRUE(sql_.mbGenerateNotificationMsgs(vault.name().c_str(), mails, 0));
        ASSERT_EQ(mails.size(), 1u);
        if (std::string(end) == "rollback") sql_.mvRollbackTransaction();
        if (std::string(end) == "connection lost") sql_.mvClose();
        if (std::string(end) == "commit") {
            EXPECT_TRUE(sql_.mbCommitTransaction());
        }
        // One mail is pending again after the rollback and after the lost connection, and none
        // after the commit.
        EXPECT_EQ(vault.PendingMails(MailKind::eNotification), std::string(end) == "commit" ? 0 : 1);
    }
    // Statements after the transaction commit one by one again.
    vault.AddMail(MailKind::eNotification, L"later@example.org", L"s", L"b");
    std::vector<NotificationMail> mails;
    ASSERT_TRUE(sql_.mbGenerateNotificationMsgs(vault.name().c_str(), mails, 0));
    // Closing undoes an uncommitted hand-out, as the "connection lost" round showed. That nothing
    // is pending afterwards proves that this call had committed on its own.
    sql_.mvClose();
    EXPECT_EQ(vault.PendingMails(MailKind::eNotification), 0);
}

// A server that stops answering fails the call within the statement time-out (a small value of
// the setting here), with one event however many calls fail on that connection; once it
// answers again the next walk connects anew and the mail handed out before is handed out again.
TEST_F(VaultOperationsTest, AServerThatStopsAnsweringFailsTheCallOnceAndTheConnectionRecovers) {
    Registry key;
    ASSERT_TRUE(key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_ALL_ACCESS, 1));
    const DWORD seconds = 1;
    // The one-second limit is stored before the stalled connection is opened, so that the
    // connection works under it and the test does not sit through a longer wait.
    ASSERT_EQ(RegSetValueExW(key.key, L"SqlStatementTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds),
                             sizeof seconds),
              ERROR_SUCCESS);
    VaultDatabase vault;
    vault.AddMail(MailKind::eNotification, L"a@example.org", L"s", L"b");
    const auto& server = testsupport::MariaDbServer::Get();
    // The proxy sits between this one connection and the server. Pausing it silences the server
    // for that connection, while the fixture's own access goes on undisturbed.
    testsupport::StallProxy proxy(server.host(), server.port());
    // The server text has the form "host,port", here with the proxy's port in place of the
    // server's.
    const CString through = platform::FromUtf8(server.host() + "," + std::to_string(proxy.port())).c_str();
    SqlServerConnection stalled;
    ASSERT_TRUE(stalled.mbVerfiyConnect(through, server.user().c_str(), server.password().c_str(), nullptr));

    // The transaction is begun while the server still answers, so the stall hits the procedure
    // call and whatever that call hands out stays uncommitted.
    ASSERT_TRUE(stalled.mbBeginTransaction());
    proxy.Pause();
    std::vector<NotificationMail> mails;
    EXPECT_FALSE(stalled.mbGenerateNotificationMsgs(vault.name().c_str(), mails, 0));
    std::vector<BroadcastEventRow> events;
    std::vector<BroadcastServerRow> servers;
    // A second failure on the same dead connection, from a different operation, must return false
    // too but add no further event.
    EXPECT_FALSE(stalled.mbGetBroadcastEvents(vault.name().c_str(), events, servers));
    const Texts errors = vaultfixture::EventTexts("Error");
    ASSERT_EQ(errors.size(), 1u) << "one event for the streak";
    EXPECT_NE(errors[0].find(L"\n\nFailed:\n"), std::wstring::npos);

    proxy.Resume();
    std::vector<CString> names;
    // Listing the vaults is the step that drops a lost link. Resuming the proxy alone does not
    // bring the old connection back, so the connect below has to follow.
    stalled.mvGetVaultDbs(names);
    EXPECT_FALSE(stalled.mbIsConnected()) << "the lost link is given up when the vaults are listed";
    ASSERT_TRUE(stalled.mbVerfiyConnect(through, server.user().c_str(), server.password().c_str(), nullptr));
    // The calls append, so the vector is emptied to count only what the new connection delivers.
    mails.clear();
    EXPECT_TRUE(stalled.mbGenerateNotificationMsgs(vault.name().c_str(), mails, 0));
    EXPECT_EQ(mails.size(), 1u) << "the hand-out of the stalled call was rolled back";
    // Still the one event from the stall: dropping the link, reconnecting and calling again have
    // reported nothing.
    EXPECT_EQ(vaultfixture::EventTexts("Error").size(), 1u);
}

TEST_F(VaultOperationsTest, DeadlineAndStatusDeadlineProceduresGetTheirArguments) {
    VaultDatabase vault;
    vault.AddMail(MailKind::eDeadline, L"d@example.org", L"Due", L"Deadline body");
    vault.AddMail(MailKind::eStatusDeadline, L"s@example.org", L"Status", L"Status body");
    std::vector<NotificationMail> mails;
    // An all-zero time stands for "no earlier run" and reaches the procedure as 0 instead of a
    // date.
    SYSTEMTIME last{};
    ASSERT_TRUE(sql_.mbGenerateDeadlineNotificationMsgs(vault.name().c_str(), last, mails));
    // The parts after the year are different single digits, so a swapped field or a missing
    // leading zero would show in the expected 2024-03-05T07:08:09.
    last.wYear = 2024;
    last.wMonth = 3;
    last.wDay = 5;
    last.wHour = 7;
    last.wMinute = 8;
    last.wSecond = 9;
    ASSERT_TRUE(sql_.mbGenerateDeadlineNotificationMsgs(vault.name().c_str(), last, mails));
    ASSERT_TRUE(sql_.mbGenerateStatusDeadlineMsgs(vault.name().c_str(), mails));
    // The deadline mail came with the first call, and the second found none left. With the status
    // mail that makes two, in call order.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(Text(mails[0].subject), L"Due");
    EXPECT_EQ(Text(mails[1].body), L"Status body");
    EXPECT_EQ(mails[1].retries, 0u);
    // The single status deadline call shows up as two procedures: the update of the documents'
    // status deadlines runs before the messages are generated.
    EXPECT_EQ(vault.Calls(), Texts({L"GenerateDeadlineNotificationMsgs(0)",
                                    L"GenerateDeadlineNotificationMsgs(2024-03-05T07:08:09)",
                                    L"UpdateDocumentStatusDeadline()", L"GenerateStatusDeadlineMsgs()"}));
}

TEST_F(VaultOperationsTest, ArchiveServerRowsAreGroupedByName) {
    VaultDatabase vault;
    // Five rows become three records, in order of first appearance. Arc1 keeps the port and GUID
    // of its first row, and its later rows only add addresses; an empty address adds nothing. The
    // name is compared with case, so arc1 is a record of its own.
    vault.AddArchiveServer(L"Arc1", 4001, &kGuid1, L"10.0.0.1");
    vault.AddArchiveServer(L"Arc2", 4002, &kGuid2, L"");
    vault.AddArchiveServer(L"Arc1", 9999, &kGuid2, L"arc1.example");
    vault.AddArchiveServer(L"arc1", 4003, &kGuid2, L"lower");
    vault.AddArchiveServer(L"Arc1", 4001, &kGuid1, L"");
    std::vector<ArchiveServerRecord> records;
    ASSERT_TRUE(sql_.mbGetArchiveServers(vault.name().c_str(), records));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(Text(records[0].name), L"Arc1");
    EXPECT_EQ(records[0].port, 4001);
    EXPECT_TRUE(SameGuid(records[0].vaultGuid, kGuid1)) << "the GUID's bytes in memory order";
    ASSERT_EQ(records[0].addresses.size(), 2u);
    EXPECT_EQ(Text(records[0].addresses[0]), L"10.0.0.1");
    EXPECT_EQ(Text(records[0].addresses[1]), L"arc1.example");
    EXPECT_EQ(Text(records[1].name), L"Arc2");
    EXPECT_TRUE(records[1].addresses.empty());
    EXPECT_TRUE(SameGuid(records[1].vaultGuid, kGuid2));
    EXPECT_EQ(Text(records[2].name), L"arc1");

    // A NULL GUID fails the call; the records it had merged by then are not kept.
    VaultDatabase broken;
    // Arc1 is already in the records with two addresses. Merging straight into them would leave a
    // third behind when the next row, the one without a GUID, fails the call.
    broken.AddArchiveServer(L"Arc1", 4001, &kGuid1, L"new address");
    broken.AddArchiveServer(L"Arc9", 4009, nullptr, L"x");
    const auto before = records;
    EXPECT_FALSE(sql_.mbGetArchiveServers(broken.name().c_str(), records));
    ASSERT_EQ(records.size(), before.size());
    EXPECT_EQ(records[0].addresses.size(), 2u);
    const Texts errors = vaultfixture::EventTexts("Error");
    ASSERT_EQ(errors.size(), 1u);
    // One newline more before "Failed:" than in the status deadline event: the recorded text of
    // this statement is followed by a line break of its own.
    EXPECT_EQ(errors[0].rfind(L"EXEC Arc_GetAllServers\n\n\nFailed:\n", 0), 0u);
}

TEST_F(VaultOperationsTest, BroadcastEventsComeFromTheSecondResultSet) {
    VaultDatabase vault;
    vault.AddBroadcastServer(L"Arc1", 4001, L"Sales");
    vault.AddBroadcastServer(L"Arc2", 4002, L"Sales");
    // With this flag the procedure returns no event set after the servers. That counts as "no
    // events", not as a failure.
    vault.SetFlag(L"GetBroadcastEvents:no-event-set");
    std::vector<BroadcastEventRow> events;
    std::vector<BroadcastServerRow> servers;
    ASSERT_TRUE(sql_.mbGetBroadcastEvents(vault.name().c_str(), events, servers));
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(Text(servers[1].name), L"Arc2");
    EXPECT_EQ(servers[1].port, 4002);
    EXPECT_EQ(Text(servers[1].vaultName), L"Sales");
    EXPECT_TRUE(events.empty());

    VaultDatabase second;
    // Here a further set follows the events. The reading has to stop after the second, or the
    // count of three would not hold.
    second.SetFlag(L"GetBroadcastEvents:extra-set");
    second.AddBroadcastEvent(1, 10, 100);
    second.AddBroadcastEvent(2, 20, 200);
    // A negative parameter checks that the value is read as signed, in contrast to the retry
    // counts, where negatives become 0.
    second.AddBroadcastEvent(3, -30, 300);
    // Emptied because the rows of the first vault are still in it; otherwise the check for no
    // servers would say nothing about this call.
    servers.clear();
    ASSERT_TRUE(sql_.mbGetBroadcastEvents(second.name().c_str(), events, servers));
    EXPECT_TRUE(servers.empty());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].eventType, 3);
    EXPECT_EQ(events[2].param1, -30);
    EXPECT_EQ(events[2].param2, 300);
}

TEST_F(VaultOperationsTest, AWrongPasswordIsReportedAsARefusedLoginWithoutThePassword) {
    // SetUp has already logged in with the right password, so that connection is closed before the
    // refused login is tried.
    sql_.mvClose();
    const auto& server = testsupport::MariaDbServer::Get();
    // The wrong password holds the characters that separate and quote connection string attributes
    // and ends with the real password, so one attempt can reveal a leak of either part.
    const std::wstring wrong = L"Wrong;Pw}=" + server.password();
    CString errorText;
    EXPECT_FALSE(sql_.mbConnect(server.server().c_str(), server.user().c_str(), wrong.c_str(), &errorText));
    const std::wstring text = Text(errorText);
    EXPECT_EQ(text.rfind(L"Connect to server '" + server.server() + L"' \n\nFailed:\n" +
                             GetErrorText(E_DB_LOGIN_FAILED) + L"\n", 0),
              0u)
        << testing::PrintToString(text);
    for (const auto& event : vaultfixture::ReadEvents()) {
        // The two parts are searched for separately, because a text cut at the semicolon or brace
        // could hold one without the other. Events of every kind are looked through, not just
        // errors.
        EXPECT_EQ(event.text.find(L"Wrong;Pw"), std::wstring::npos);
        EXPECT_EQ(event.text.find(server.password()), std::wstring::npos);
    }
    // The event and the text returned to the caller are the same, so the searches above cover the
    // returned text as well.
    EXPECT_EQ(vaultfixture::EventTexts("Error"), Texts({text}));
}

}  // namespace
