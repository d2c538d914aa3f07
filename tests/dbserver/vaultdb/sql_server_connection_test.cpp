// The vault operations against a recording server: the exact statement texts, the connection's
// life and the reports of failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbserver/service/service_module.h"
#include "dbserver/trace/trace_log.h"
#include "dbserver/vaultdb/sql_server_connection.h"
#include "foundation/errors/error_texts.h"
#include "tests/dbserver/vaultdb/recording_db.h"
#include "platform/core/utf16.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/support/temp_root.h"

namespace {

using vaultdbtest::Answer;
using vaultdbtest::Null;
using vaultdbtest::RecordingConnector;
using vaultdbtest::ResultSet;
using Statements = std::vector<std::wstring>;

// Fields that are not set here, such as the day of the week, stay 0; the deadline texts do not
// depend on them.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

// Takes the length from the string itself, so the comparisons cover the full text.
std::wstring Text(const CString& s) { return std::wstring(s.GetString(), s.GetLength()); }

// Connects to a recording server before each test. sql_ is built on connector_ and so is declared
// after it, which also means that it is destroyed before the connector it uses.
class RecordedConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        g_Module.Init();
        // This open creates the RecordingDb; db() dereferences a null pointer before it.
        ASSERT_TRUE(sql_.mbVerfiyConnect(L"db.example", L"sa", L"pw", nullptr));
        // Removes the traces of connecting, so a test sees just the statements and calls it causes
        // itself.
        db().statements.clear();
        connector_.calls.clear();
    }

    vaultdbtest::RecordingDb& db() { return *connector_.db; }
    // Replaces an earlier answer for the same text. Inside the class this method hides the type of
    // the same name, which is why the type is written with its namespace here and in the tests.
    void Answer(const std::wstring& statement, vaultdbtest::Answer answer) { db().answers[statement] = answer; }

    testsupport::TempRoot root_;
    RecordingConnector connector_;
    SqlServerConnection sql_{connector_};
};

TEST_F(RecordedConnectionTest, EveryOperationSendsItsExactTextsAfterSelectingItsDatabase) {
    std::vector<NotificationMail> mails;
    std::vector<ArchiveServerRecord> servers;
    std::vector<BroadcastEventRow> events;
    std::vector<BroadcastServerRow> broadcastServers;
    std::vector<CString> names;
    bool wrong = false, error = false;
    // Each case runs one operation; expected is the complete list of statements in order, so an
    // additional statement fails the case as well.
    struct Case {
        const char* what;
        std::function<void()> run;
        Statements expected;
    };
    // A closing bracket in a database name is doubled inside the brackets: "v]1" becomes [v]]1].
    // Limits of 0 and below send no argument, but the blank after the procedure's name stays, and
    // scripted answers have to repeat it because they are found by exact text.
    const Case cases[] = {
        {"no limit", [&] { sql_.mbGenerateNotificationMsgs(L"v]1", mails, 0); },
         {L"Execute: USE [v]]1]", L"Query: EXEC GenerateNotificationMsgs "}},
        {"negative limit", [&] { sql_.mbGenerateNotificationMsgs(L"v", mails, -3); },
         {L"Execute: USE [v]", L"Query: EXEC GenerateNotificationMsgs "}},
        {"limit 25", [&] { sql_.mbGenerateNotificationMsgs(L"v", mails, 25); },
         {L"Execute: USE [v]", L"Query: EXEC GenerateNotificationMsgs 25"}},
        {"never checked", [&] { sql_.mbGenerateDeadlineNotificationMsgs(L"v", SYSTEMTIME{}, mails); },
         {L"Execute: USE [v]", L"Query: EXEC GenerateDeadlineNotificationMsgs 0"}},
        {"last check", [&] { sql_.mbGenerateDeadlineNotificationMsgs(L"v", Time(2024, 3, 5, 7, 8, 9), mails); },
         {L"Execute: USE [v]", L"Query: EXEC GenerateDeadlineNotificationMsgs '2024-03-05T07:08:09'"}},
        {"status deadline", [&] { sql_.mbGenerateStatusDeadlineMsgs(L"v", mails); },
         {L"Execute: USE [v]", L"Execute: EXEC UpdateDocumentStatusDeadline", L"Query: EXEC GenerateStatusDeadlineMsgs"}},
        {"archive servers", [&] { sql_.mbGetArchiveServers(L"v", servers); },
         {L"Execute: USE [v]", L"Query: EXEC Arc_GetAllServers\n"}},
        {"broadcast events", [&] { sql_.mbGetBroadcastEvents(L"v", events, broadcastServers); },
         {L"Execute: USE [v]", L"Query: EXEC GetBroadcastEvents\n"}},
        {"vault list", [&] { sql_.mvGetVaultDbs(names); },
         {L"Execute: USE TesmiraMasterDb", L"Query: SELECT DatabaseName FROM FileVaults\n"}},
        {"old version", [&] {
             // 1600 settles the question with the first query, so the point release is never asked
             // for.
             Answer(L"SELECT Version FROM SystemInfo\n", {S_OK, {ResultSet{{LONG{1600}}}}});
             sql_.mbIsSupported(L"old", &wrong, &error);
         },
         {L"Execute: USE [old]", L"Query: SELECT Version FROM SystemInfo\n"}},
        {"current version", [&] {
             // Replaces the 1600 of the case before. 3400 makes the operation go on to the second
             // query, which then needs a row of its own.
             Answer(L"SELECT Version FROM SystemInfo\n", {S_OK, {ResultSet{{LONG{3400}}}}});
             Answer(L"SELECT PointRelease, SupportedSP FROM SystemInfo\n",
                    {S_OK, {ResultSet{{LONG{0}, std::wstring(L"0")}}}});
             sql_.mbIsSupported(L"new", &wrong, &error);
         },
         {L"Execute: USE [new]", L"Query: SELECT Version FROM SystemInfo\n",
          L"Query: SELECT PointRelease, SupportedSP FROM SystemInfo\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, because the server keeps recording across all of them.
        db().statements.clear();
        c.run();
        EXPECT_EQ(db().statements, c.expected);
    }
}

TEST(DeadlineArgument, IsTheQuotedTimeUnlessNothingWasStored) {
    // A time with every field zero means that no check was stored.
    EXPECT_EQ(DeadlineArgument(SYSTEMTIME{}), L"0");
    EXPECT_EQ(DeadlineArgument(Time(2024, 3, 5, 7, 8, 9)), L"'2024-03-05T07:08:09'");
    // Milliseconds are cut off, not rounded: 59.999 seconds stay 59.
    EXPECT_EQ(DeadlineArgument(Time(2024, 12, 31, 23, 59, 59, 999)), L"'2024-12-31T23:59:59'");
    // A single field other than zero is enough to count as stored. Here it is the 5 milliseconds,
    // which do not even appear in the text.
    EXPECT_EQ(DeadlineArgument(Time(0, 0, 0, 0, 0, 0, 5)), L"'0000-00-00T00:00:00'");
}

TEST_F(RecordedConnectionTest, AConnectionWithItsHandleIsVerifiedWithoutAWord) {
    EXPECT_TRUE(sql_.mbVerfiyConnect(L"db.example", L"sa", L"pw", nullptr));
    // Verifying must not send a test statement either, not just avoid a new open.
    EXPECT_TRUE(db().statements.empty());
    EXPECT_TRUE(connector_.calls.empty());

    // A connection that lost its handle is closed and made again.
    db().hasHandle = false;
    EXPECT_TRUE(sql_.mbVerfiyConnect(L"other", L"sa", L"pw", nullptr));
    // No "disconnect" before the open: there was no handle left to disconnect.
    EXPECT_EQ(connector_.calls, Statements({L"open other sa"}));

    sql_.mvClose();
    EXPECT_FALSE(sql_.mbIsConnected());
    // This time the connection had its handle, so closing it does disconnect.
    EXPECT_EQ(connector_.calls, Statements({L"open other sa", L"disconnect"}));
    // Operations on a closed connection fail without reaching a server.
    std::vector<NotificationMail> mails;
    EXPECT_FALSE(sql_.mbGenerateNotificationMsgs(L"v", mails, 0));
}

TEST_F(RecordedConnectionTest, ALostLinkWhileListingVaultsClosesTheConnection) {
    // Only the code is given; a failed query returns no result, so the sets do not matter.
    Answer(L"SELECT DatabaseName FROM FileVaults\n", {E_DB_LINK_FAILURE});
    std::vector<CString> names{L"kept"};
    sql_.mvGetVaultDbs(names);
    // The failed call neither clears the caller's list nor adds to it.
    EXPECT_EQ(names.size(), 1u);
    EXPECT_FALSE(sql_.mbIsConnected());
    EXPECT_TRUE(vaultfixture::EventTexts("Error").empty()) << "a failed list is traced only";
    EXPECT_TRUE(sql_.mbVerfiyConnect(L"db.example", L"sa", L"pw", nullptr));
    // The disconnect comes from the failed listing itself and the open from the verification after
    // it.
    EXPECT_EQ(connector_.calls, Statements({L"disconnect", L"open db.example sa"}));

    // Any other failure leaves the connection as it is.
    Answer(L"SELECT DatabaseName FROM FileVaults\n", {E_DB_ACCESS});
    sql_.mvGetVaultDbs(names);
    // E_DB_ACCESS says nothing about the link, so the next operation can use the same connection.
    EXPECT_TRUE(sql_.mbIsConnected());
}

TEST_F(RecordedConnectionTest, AFailedConnectionIsReportedWithTheServerAndTheCodesText) {
    // With the connection still open, verifying would succeed at once and never reach the failing
    // open.
    sql_.mvClose();
    connector_.openResult = E_DB_LOGIN_FAILED;
    CString errorText;
    // An empty server name is passed on purpose; the report shows it as '(local)'.
    EXPECT_FALSE(sql_.mbVerfiyConnect(L"", L"sa", L"Secret;Pw", &errorText));
    EXPECT_FALSE(sql_.mbIsConnected());
    // The report's layout: what was tried, an empty line, "Failed:", the code's own text, the
    // system's message for the code and a last line "(null)".
    const std::wstring expected = L"Connect to server '(local)' \n\nFailed:\n" + GetErrorText(E_DB_LOGIN_FAILED) +
                                  L"\n" + _com_error(E_DB_LOGIN_FAILED).ErrorMessage() + L"\n(null)";
    EXPECT_EQ(Text(errorText), expected);
    EXPECT_NE(expected.find(L"Login failed because of an invalid user name or password."), std::wstring::npos);
    EXPECT_EQ(vaultfixture::EventTexts("Error"), Statements({expected}));
    EXPECT_EQ(Text(errorText).find(L"Secret"), std::wstring::npos);

    // The same failure again, cycle after cycle, is one streak: one event, the text every time.
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Emptied each time, so the comparison proves that every failing call fills the text again
        // although it writes no new event.
        errorText.Empty();
        EXPECT_FALSE(sql_.mbVerfiyConnect(L"", L"sa", L"Secret;Pw", &errorText));
        EXPECT_EQ(Text(errorText), expected);
    }
    EXPECT_EQ(vaultfixture::EventTexts("Error").size(), 1u);
    // Another failure, or the same one after a success, is reported again.
    connector_.openResult = E_DB_ACCESS;
    EXPECT_FALSE(sql_.mbVerfiyConnect(L"", L"sa", L"Secret;Pw", nullptr));
    connector_.openResult = S_OK;
    // The success ends the streak; without it the next E_DB_ACCESS would repeat the last failure
    // and add no event.
    EXPECT_TRUE(sql_.mbVerfiyConnect(L"", L"sa", L"Secret;Pw", nullptr));
    sql_.mvClose();
    connector_.openResult = E_DB_ACCESS;
    EXPECT_FALSE(sql_.mbVerfiyConnect(L"", L"sa", L"Secret;Pw", nullptr));
    // One event for the refused login, one for the first E_DB_ACCESS and one for the same code
    // after the success.
    EXPECT_EQ(vaultfixture::EventTexts("Error").size(), 3u);
}

// A fetch that fails after the first row ends the call as a failure with the rows read kept; the
// same before the first row means that the call gave no result set, which is no failure.
TEST_F(RecordedConnectionTest, AFetchThatFailsMidResultFailsTheMailCallAndKeepsTheRowsRead) {
    // The columns in the order in which mails are read: recipients, subject, body, retries and
    // wait.
    const vaultdbtest::Row row{std::wstring(L"a@example.org"), std::wstring(L"s"), std::wstring(L"b"), LONG(1), LONG(2)};
    for (const wchar_t* statement : {L"EXEC GenerateNotificationMsgs ", L"EXEC GenerateStatusDeadlineMsgs"}) {
        SCOPED_TRACE(platform::ToUtf8(statement));
        std::vector<NotificationMail> mails;
        // Fetches count from 0: rows 0 and 1 are delivered and the third fetch fails, which leaves
        // 2 mails although 3 rows are scripted.
        Answer(statement, {S_OK, {vaultdbtest::ResultSet{row, row, row}}, 2});
        // Picks the operation that belongs to the statement; only the first text contains
        // "Notification".
        const bool notification = std::wstring(statement).find(L"Notification") != std::wstring::npos;
        auto run = [&] {
            return notification ? sql_.mbGenerateNotificationMsgs(L"v", mails, 0)
                                : sql_.mbGenerateStatusDeadlineMsgs(L"v", mails);
        };
        EXPECT_FALSE(run());
        EXPECT_EQ(mails.size(), 2u);
        mails.clear();
        // The very first fetch fails now. The code is the same S_FALSE as above, so the position
        // alone makes the difference.
        Answer(statement, {S_OK, {vaultdbtest::ResultSet{}}, 0});
        EXPECT_TRUE(run());
        EXPECT_TRUE(mails.empty());
    }
    // One event per statement, from the failure in the middle; the empty answers added none.
    EXPECT_EQ(vaultfixture::EventTexts("Error").size(), 2u);
}

TEST_F(RecordedConnectionTest, AFailedProcedureIsReportedWithTheStatementThatFailed) {
    // failing is the statement scripted to fail and reported the one named in the event. They
    // differ for archive servers and broadcast events, where a failed USE is reported under the
    // procedure's text, while the mail operations name the USE itself.
    struct Case {
        const char* what;
        std::wstring failing;
        std::function<bool()> run;
        std::wstring reported;
        Statements sent;
    };
    std::vector<NotificationMail> mails;
    std::vector<ArchiveServerRecord> servers;
    std::vector<BroadcastEventRow> events;
    std::vector<BroadcastServerRow> broadcastServers;
    const Case cases[] = {
        {"selection", L"USE [v]", [&] { return sql_.mbGenerateNotificationMsgs(L"v", mails, 25); }, L"USE [v]",
         {L"Execute: USE [v]"}},
        {"procedure", L"EXEC GenerateNotificationMsgs 25", [&] { return sql_.mbGenerateNotificationMsgs(L"v", mails, 25); },
         L"EXEC GenerateNotificationMsgs 25", {L"Execute: USE [v]", L"Query: EXEC GenerateNotificationMsgs 25"}},
        {"status update", L"EXEC UpdateDocumentStatusDeadline", [&] { return sql_.mbGenerateStatusDeadlineMsgs(L"v", mails); },
         L"EXEC UpdateDocumentStatusDeadline", {L"Execute: USE [v]", L"Execute: EXEC UpdateDocumentStatusDeadline"}},
        {"archive selection", L"USE [v]", [&] { return sql_.mbGetArchiveServers(L"v", servers); },
         L"EXEC Arc_GetAllServers\n", {L"Execute: USE [v]"}},
        {"broadcast selection", L"USE [v]", [&] { return sql_.mbGetBroadcastEvents(L"v", events, broadcastServers); },
         L"EXEC GetBroadcastEvents\n", {L"Execute: USE [v]"}},
    };
    // Events pile up over the cases, so the expected count grows by one with each.
    size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the failure of the case before, which would otherwise stop this one too: several
        // cases start with the same USE.
        db().answers.clear();
        db().statements.clear();
        Answer(c.failing, {E_DB_LOCKED});
        EXPECT_FALSE(c.run());
        // Nothing is sent after the statement that failed.
        EXPECT_EQ(db().statements, c.sent);
        const auto errors = vaultfixture::EventTexts("Error");
        ASSERT_EQ(errors.size(), ++reports);
        EXPECT_EQ(errors.back(), c.reported + L"\n\nFailed:\n" + GetErrorText(E_DB_LOCKED) + L"\n" +
                                     _com_error(E_DB_LOCKED).ErrorMessage() + L"\n(null)");
    }
}

TEST_F(RecordedConnectionTest, RowsAreReadAsTheirProcedureDemands) {
    // Notification rows: every column is checked, a negative or NULL count means none, and the
    // rows read before a failure stay.
    Answer(L"EXEC GenerateNotificationMsgs ",
           {S_OK,
            {ResultSet{{std::wstring(L"a@x"), std::wstring(L"s"), std::wstring(L"b"), LONG{3}, LONG{-7}},
                       {std::wstring(L"c@x"), std::wstring(L"t"), std::wstring(L"d"), Null{}, Null{}},
                       {std::wstring(L"e@x"), std::wstring(L"u"), std::wstring(L"f"), std::wstring(L"x"), LONG{1}}}}});
    std::vector<NotificationMail> mails;
    EXPECT_FALSE(sql_.mbGenerateNotificationMsgs(L"v", mails, 0));
    // The third row has a text where the retries belong, so it ends the call as a failure and is
    // not added itself.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(Text(mails[0].recipients), L"a@x");
    EXPECT_EQ(mails[0].retries, 3u);
    // Stored as -7; the field is unsigned, so it is set to 0 instead of being converted.
    EXPECT_EQ(mails[0].retryWait, 0u);
    // None of the columns read fills this field.
    EXPECT_TRUE(mails[0].cacheKey.IsEmpty());
    EXPECT_EQ(Text(mails[1].recipients), L"c@x");
    EXPECT_EQ(mails[1].retries, 0u);

    // Deadline rows: a text that cannot be read is empty and the row still counts.
    Answer(L"EXEC GenerateDeadlineNotificationMsgs 0",
           {S_OK, {ResultSet{{std::wstring(L"a@x"), LONG{5}, std::wstring(L"body")}}}});
    mails.clear();
    // The subject cell holds a number, so reading it as text gives an empty string and an error
    // code. For deadline mails that code does not end the call, unlike in the notification rows
    // above.
    EXPECT_TRUE(sql_.mbGenerateDeadlineNotificationMsgs(L"v", SYSTEMTIME{}, mails));
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(Text(mails[0].subject), L"");
    EXPECT_EQ(Text(mails[0].body), L"body");
    EXPECT_EQ(mails[0].retries, 0u);
}

TEST_F(RecordedConnectionTest, TheTraceFollowsTheOperations) {
    // Before the open, so that the trace starts with its "Opened" line.
    SetTraceOn(true);
    OpenTraceLog();
    std::vector<CString> names;
    // A link failure makes the listing close the connection, which puts the closing lines into the
    // trace between the start of the listing and its error.
    Answer(L"SELECT DatabaseName FROM FileVaults\n", {E_DB_LINK_FAILURE});
    sql_.mvGetVaultDbs(names);
    // The operations below need a connection again, and this call adds the verifying and
    // connecting lines.
    sql_.mbVerfiyConnect(L"db.example", L"sa", L"pw", nullptr);
    Answer(L"SELECT Version FROM SystemInfo\n", {S_OK, {ResultSet{{LONG{1600}}}}});
    bool wrong = false, error = false;
    EXPECT_FALSE(sql_.mbIsSupported(L"old", &wrong, &error));
    // An old version is an answer and not a failure: wrong is set and error stays false.
    EXPECT_TRUE(wrong);
    EXPECT_FALSE(error);
    std::vector<NotificationMail> mails;
    std::vector<ArchiveServerRecord> servers;
    std::vector<BroadcastEventRow> events;
    std::vector<BroadcastServerRow> broadcastServers;
    // The operations from here on have no scripted answers and get one empty set each, so their
    // trace is the single "Calling" or "Getting" line.
    sql_.mbGenerateNotificationMsgs(L"v", mails, 0);
    sql_.mbGenerateDeadlineNotificationMsgs(L"v", SYSTEMTIME{}, mails);
    sql_.mbGenerateStatusDeadlineMsgs(L"v", mails);
    sql_.mbGetArchiveServers(L"v", servers);
    sql_.mbGetBroadcastEvents(L"v", events, broadcastServers);
    const std::wstring linkText = GetErrorText(E_DB_LINK_FAILURE);
    // Compares the whole trace, so a line added, dropped or moved in any of these operations has
    // to be changed here too. The blanks at the ends of some lines are part of the texts.
    EXPECT_EQ(vaultfixture::TraceLines(),
              Statements({L"**** Opened ****",
                          L"Getting dbs from server",
                          L"Closing db connection",
                          L"DONE Closing db connection",
                          L"No VELTRANO VLT dbs found on this server.",
                          L"Error: " + linkText,
                          L"Verifying connection",
                          L"Connecting to server db.example",
                          L"Testing if 'old' is supported by the VELTRANO VLT 34.0 Database Server Service",
                          L"Version is '1600' which is not supported by the installed Database Server Service ",
                          L"Calling GenerateNotificationMsgs in 'v' ",
                          L"Calling GenerateDeadlineNotificationMsgs in 'v' ",
                          L"Calling GenerateStatusDeadlineMsgs in 'v' ",
                          L"Getting archive servers in 'v' ",
                          L"Getting broadcast events in 'v' "}));
}

}  // namespace
