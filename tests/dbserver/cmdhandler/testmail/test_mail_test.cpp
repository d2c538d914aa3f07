// Command 7: the SQL account check and the test mail, with the real mail plug-in sending to an
// SMTP sink and the run's MariaDB server, and with a scripted plug-in for the failures a real
// server cannot be made to give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/archive/as_connection.h"
#include "dbserver/cmdhandler/db_cmd_handler.h"
#include "dbserver/cmdhandler/test_mail.h"
#include "foundation/privatedata/private_data.h"
#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/com/server/server_object.h"
#include "platform/core/computer_name.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "suite/mailplugin/mail_plugin.h"
#include "tests/dbserver/cmdhandler/wire.h"
#include "dbserver/service/service_module.h"
#include "tests/fixtures/sql/service_output.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/com_servers.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/temp_root.h"

namespace {

using wire::Reply;
using wire::Request;
using wire::Text;

// The fixture stores the account's password under this name and
// AWrongSqlPasswordIsReportedAndTheMailStillGoesOut overwrites it there, so both have to use the
// same constant.
constexpr wchar_t kSecretName[] = L"TesmiraSqlLogin";
// Closes the reply when the mail went out but the SQL check failed. A run without any failure
// answers just "OK".
constexpr wchar_t kSent[] = L"Test message has been sent.";
constexpr wchar_t kNotSent[] = L"Could not send test message.";

std::string U8(const std::wstring& text) { return platform::ToUtf8(text); }

// Drops the line ends that follow the body as it arrives over SMTP, because ExpectedBody ends
// without one. Nothing but CR and LF at the very end is removed, so any other difference in the
// body still fails the comparison.
std::string TrimEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The eight request texts of a test mail.
struct TestMail {
    // Left empty here because it has to carry the sink's port, which is known only at run time.
    // The fixture's constructor fills it in.
    std::wstring settings;
    std::wstring recipient = L"admin@example.org";
    std::wstring sqlAccount = L"svc-account";
    std::wstring userName = L"Bob";
    std::wstring remark = L"Archive admin";
    // While this is empty the mail shows the user as plain text; with an address the name becomes
    // a mailto link.
    std::wstring userMail = L"";
    std::wstring vault = L"Sales";
    std::wstring machine = L"WS-07";

    // The texts carry no tags on the wire, so their order alone tells the handler which is which.
    // A changed order here would still make a well-formed request, but with the values in the
    // wrong places.
    std::string Bytes() const {
        return Request(7, settings, recipient, sqlAccount, userName, remark, userMail, vault, machine);
    }
};

// The reply of a test mail: result 0, empty message, the result text.
std::string Answer(const std::wstring& text) { return Reply(0, L"", Text(text)); }

// Sets up a machine on which a test mail succeeds, so that a test changes just the one thing it is
// about. Members are built in the order of their declaration and destroyed in reverse: the
// temporary root comes first and goes last, and the sink already has its port when the
// constructor's body asks for it.
class TestMailTest : public ::testing::Test {
protected:
    TestMailTest() {
        g_Module.Init();  // events go to the root's event log
        vaultfixture::ConfigureServiceAccount(kSecretName);
        // ExpectedBody looks for this same 90 as the polling interval, so the two have to change
        // together.
        DWORD poll = 90;
        EXPECT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"PollInterval", REG_DWORD, &poll, sizeof poll),
                  ERROR_SUCCESS);
        const std::string host = platform::RegStringBytes(L"127.0.0.1");
        // The host and port of the sink go into the plug-in's registry key as well as into the
        // request's settings, so both sources name the same server. The size passed is in bytes,
        // which is why the string is turned into its registry bytes first.
        SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, L"Server", REG_SZ, host.data(),
                    static_cast<DWORD>(host.size()));
        DWORD port = static_cast<DWORD>(sink_.port());
        SHSetValueW(HKEY_LOCAL_MACHINE, kMailPluginSmtpKeyPath, L"Port", REG_DWORD, &port, sizeof port);
        // Splits into seven fields: host, port, "none", two empty ones, the sender's address and
        // the sender's name. Exactly seven are needed for the sender to be taken from here; see
        // SplitSmtpSettings below.
        mail_.settings = L"127.0.0.1:" + std::to_wstring(sink_.port()) + L":none:::sender@example.org:Test Sender";
    }

    // Builds the request anew from the mail at every call, so a test can change mail_ and run the
    // same handler again.
    std::string Run(const TestMail& mail) { return wire::Run(handler_, mail.Bytes()); }

    testsupport::TempRoot root_;
    testsupport::RegisteredServers servers_{
        {testsupport::MailPluginServerFile(), testsupport::ArchiveLinkServerFile()}};
    testsupport::SmtpSink sink_;
    TestMail mail_;
    DbCmdHandler handler_{CString(L"localhost")};
};

// The body the test mail must carry, written out from its description.
std::string ExpectedBody(bool sqlFailed, const std::wstring& userPart, const std::wstring& mailServer) {
    // Room for 15 characters and the terminator. The name is read at run time because the mail has
    // to name whichever machine runs the test.
    wchar_t computer[16] = {};
    DWORD size = 16;
    GetComputerNameW(computer, &size);
    // A table row is written as label, cell, value, row: cell ends the label and opens the bold
    // value, and row ends the value and opens the next label. The last value is followed by the
    // table's end instead of row.
    const std::wstring cell = L"</td><td><font face=\"Arial\" size=\"3\"><B>";
    const std::wstring row = L"\n</B></td></tr><tr><td><font face=\"Arial\" size=\"3\">";
    // The comparison is exact, down to the line breaks. The vault, machine, SQL account and
    // interval are written in as the defaults of TestMail and the fixture, so a test that changes
    // one of those cannot compare with this body.
    std::wstring body =
        L"<html><head><meta http-equiv=Content-Type content=\"text/html; charset=windows-1252\"></head>"
        L"\n<body bgcolor=\"#ffffcc\" style='tab-interval:.5in'>"
        L"\n<center><font face=\"Arial\" size=\"6\">\n"
        L"Veltrano VLT Notification</font></center><br><hr><font face=\"Arial\" size=\"3\">"
        L"User " + userPart + L" sent this test notification from the vault Sales. (Local machine WS-07.)"
        L"\n<br><br><table><col align=\"left\"><tr><td><font face=\"Arial\" size=\"3\">"
        L"E-mail server:" + cell + mailServer + row +
        L"Server hosting database service:" + cell + computer + row +
        L"Database service polling interval:" + cell + L"90" + row +
        L"Database service language:" + cell + L"GB" + row +
        L"Database service SQL-account:" + cell + L"svc-account" +
        L"\n</B></td></tr></table><br><font face=\"Arial\" size=\"3\">" +
        (sqlFailed ? L"The e-mail configuration is not working correctly. The service is unable to connect to the "
                     L"SQL Server account."
                   : L"The e-mail configuration is working correctly.") +
        L"<o:p></o:p></span></p></body></html>";
    return U8(body);
}

TEST_F(TestMailTest, AWorkingSetupSendsTheTestMailAndRepliesOk) {
    // Asserted, not just expected: after a failed send there would be no mail whose headers could
    // be looked at.
    ASSERT_EQ(Run(mail_), Answer(L"OK"));
    const auto mails = sink_.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"admin@example.org"});
    EXPECT_EQ(mails[0].mailFrom, "sender@example.org");
    EXPECT_EQ(mails[0].Header("From"), "Test Sender <sender@example.org>");
    EXPECT_EQ(mails[0].Header("Subject"), "Enterprise Notification System Test");
    EXPECT_EQ(mails[0].contentType, "text/html");
    EXPECT_EQ(TrimEnd(mails[0].body), ExpectedBody(false, L"Bob (Archive admin)", L"127.0.0.1"));
}

// Sends the same request bytes as the other tests, but as a command that a connected archive
// server gives over its link, and expects the same reply bytes back.
TEST_F(TestMailTest, ATestMailFromAnArchiveServerIsAnsweredOverTheLink) {
    testpeers::ArchiveServerPeer peer;
    auto link = std::make_shared<testpeers::LinkExchange>();
    peer.AddExchange(link);
    // Queued before the connection starts, so the command is already waiting when the link comes
    // up.
    link->QueueCommand("test-mail", mail_.Bytes());
    ASConnection connection(L"localhost", L"127.0.0.1", {L"127.0.0.1"}, peer.Port());
    connection.mvStart({GUID{0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}}});
    // The reply comes in its own time after the start, and Replies()[0] exists only once it has
    // arrived.
    ASSERT_TRUE(link->WaitForReplies(1, 30));
    connection.mvStop(true);
    EXPECT_EQ(link->Replies()[0].bytes, Answer(L"OK"));
    const auto mails = sink_.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Header("Subject"), "Enterprise Notification System Test");
}

// Both texts try to break out of their place in the HTML: the name with tags, the address with a
// quote that would end the href attribute. The ampersand in the name also shows that escaping
// happens once, since a second pass would turn the entity of "<" into one that begins with an
// escaped ampersand.
TEST_F(TestMailTest, AUserMailAddressMakesAMailtoLinkAndRequestTextsAreEscaped) {
    mail_.userName = L"Bob <b>&</b>";
    mail_.userMail = L"bob@example.org\" onclick=\"x";
    ASSERT_EQ(Run(mail_), Answer(L"OK"));
    const auto mails = sink_.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(TrimEnd(mails[0].body),
              ExpectedBody(false,
                           L"<a href=\"mailto:bob@example.org&quot; onclick=&quot;x\">Bob &lt;b&gt;&amp;&lt;/b&gt;</a> "
                           L"(Archive admin)",
                           L"127.0.0.1"));
}

TEST_F(TestMailTest, AWrongSqlPasswordIsReportedAndTheMailStillGoesOut) {
    // Replaces the password the fixture stored, so the account check fails while the mail settings
    // stay good.
    StorePrivateData(kSecretName, L"wrong-password");
    const std::string reply = Run(mail_);
    const std::wstring prefix = L"Could not connect to the SQL Server account. ";
    const std::wstring suffix = std::wstring(L"\n") + kSent;
    ASSERT_GT(reply.size(), 12u);
    // Skips three 32-bit values: the result, the length 0 of the empty message and the byte length
    // of the text. What remains is the UTF-16 text itself. The assertion above keeps substr from
    // throwing on a shorter reply.
    const std::wstring text = platform::FromUtf16LE(reply.substr(12));
    // A failed account check is told in the text alone; the result stays 0 and the message empty,
    // as for a mail that went well.
    EXPECT_EQ(reply.substr(0, 8), wire::I32(0) + wire::I32(0));
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    ASSERT_GT(text.size(), prefix.size() + suffix.size());  // a detail follows the blank
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    // The detail comes from the failed log-on, and the password tried must not show up in it.
    EXPECT_EQ(text.find(L"wrong-password"), std::wstring::npos);
    const auto mails = sink_.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(TrimEnd(mails[0].body), ExpectedBody(true, L"Bob (Archive admin)", L"127.0.0.1"));
}

TEST_F(TestMailTest, AFailedConnectRepliesAndLogsThePlugInsText) {
    // With the sink stopped the real plug-in has nothing to connect to. The wording of its error
    // is not fixed here, so the test checks the text's beginning and end and that something stands
    // between them.
    sink_.Stop();
    const std::string reply = Run(mail_);
    const std::wstring text = platform::FromUtf16LE(reply.substr(12));
    const std::wstring head = L"Send mail failed\nError:\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::wstring tail = std::wstring(L"\n") + kNotSent;
    ASSERT_GT(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The event holds the reply without its closing line. The tail includes its leading line
    // break, so that is cut off too.
    EXPECT_EQ(vaultfixture::EventTexts("Error"), std::vector<std::wstring>{text.substr(0, text.size() - tail.size())});
}

// A scripted connection and message, for the failures of the plug-in itself.
struct Script {
    HRESULT connect = S_OK;
    // The start value tells a SetSender that was never called from one called with empty texts.
    std::wstring senderAddress = L"<unset>", senderName = L"<unset>";
    // S_OK means that errorText can be fetched; any other value makes GetLastError return no text
    // at all.
    HRESULT lastError = S_OK;
    std::wstring errorText;
    int sends = 0;
};

template <class Interface>
using Scripted = platform::ServerObject<Interface>;

class FakeConnection final : public Scripted<MailConnection> {
public:
    explicit FakeConnection(Script& script) : script_(script) {}
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Connect(BSTR) override { return script_.connect; }
    // Counts the calls and looks at nothing in the message, so sends says whether the handler got
    // as far as sending.
    HRESULT Send(MailMessage*) override {
        ++script_.sends;
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    // The text is allocated anew for each call, since by COM's convention the caller frees a
    // returned BSTR.
    HRESULT GetLastError(BSTR* text) override {
        *text = script_.lastError == S_OK ? SysAllocString(script_.errorText.c_str()) : nullptr;
        return script_.lastError;
    }

private:
    Script& script_;
};

class FakeMessage final : public Scripted<MailMessage> {
public:
    explicit FakeMessage(Script& script) : script_(script) {}
    HRESULT SetBody(BSTR) override { return S_OK; }
    HRESULT SetSender(BSTR address, BSTR name, LONG) override {
        // A null BSTR counts as an empty string in COM, so both are recorded as the same empty
        // text.
        script_.senderAddress = address ? address : L"";
        script_.senderName = name ? name : L"";
        return S_OK;
    }
    HRESULT SetRecipients(BSTR, LONG) override { return S_OK; }
    HRESULT PrepareRecipients() override { return S_OK; }
    HRESULT SetSubject(BSTR) override { return S_OK; }

private:
    Script& script_;
};

// Puts the fakes in place of the mail objects for as long as it lives. A test declares its Script
// first, so that the creator is cleared before the script it refers to goes away.
class ScriptedPlugin {
public:
    explicit ScriptedPlugin(Script& script) {
        SetMailObjectCreator([&script](REFCLSID clsid, REFIID, void** object) -> HRESULT {
            // The cast to the interface comes before the pointer becomes a void*, because the
            // caller reads it back as that interface and a void* can no longer be adjusted.
            if (clsid == CLSID_MailConnection) *object = static_cast<MailConnection*>(new FakeConnection(script));
            else *object = static_cast<MailMessage*>(new FakeMessage(script));
            return S_OK;
        });
    }
    ~ScriptedPlugin() { SetMailObjectCreator(nullptr); }
};

TEST_F(TestMailTest, ThePlugInsErrorTextIsRepliedAndLoggedUnchanged) {
    Script script;
    script.connect = E_FAIL;
    // The percent signs would be taken as conversions if the text were ever used as a format
    // string, in the reply or in the event log.
    script.errorText = L"refused 100% of %s and %d";
    ScriptedPlugin plugin(script);
    const std::wstring failure = L"Send mail failed\nError:\nrefused 100% of %s and %d";
    EXPECT_EQ(Run(mail_), Answer(failure + L"\n" + kNotSent));
    EXPECT_EQ(vaultfixture::EventTexts("Error"), std::vector<std::wstring>{failure});
    EXPECT_EQ(script.sends, 0);

    // Connect still fails, but now GetLastError yields no text, so the fixed words stand in for
    // it.
    script.lastError = S_FALSE;
    EXPECT_EQ(Run(mail_), Answer(std::wstring(L"Send mail failed\n(Unknown error)\n") + kNotSent));
}

TEST_F(TestMailTest, ASettingsTextOfFewerThanFiveFieldsSendsNothingAndSaysSo) {
    Script script;
    ScriptedPlugin plugin(script);
    // Three fields. The reply is the closing line alone, without the "Send mail failed" head,
    // because the plug-in is never asked to connect.
    mail_.settings = L"127.0.0.1:25:none";
    EXPECT_EQ(Run(mail_), Answer(kNotSent));
    EXPECT_EQ(script.sends, 0);
}

TEST_F(TestMailTest, SixFieldsSendWithoutASenderOfTheirOwn) {
    Script script;
    ScriptedPlugin plugin(script);
    // Six fields: host, port, "none", two empty ones and "only-six". That is enough to send, but
    // the sixth is not used as an address without a seventh beside it.
    mail_.settings = L"127.0.0.1:25:none:::only-six";
    EXPECT_EQ(Run(mail_), Answer(L"OK"));
    EXPECT_EQ(script.sends, 1);
    // Empty rather than "<unset>", so SetSender was called, with no sender in it.
    EXPECT_EQ(script.senderAddress, L"");
    EXPECT_EQ(script.senderName, L"");
    // Makes it seven fields, and now the sixth and seventh become the sender.
    mail_.settings += L":Name";
    EXPECT_EQ(Run(mail_), Answer(L"OK"));
    EXPECT_EQ(script.senderAddress, L"only-six");
    EXPECT_EQ(script.senderName, L"Name");
}

TEST_F(TestMailTest, TextsPastTheirBoundAreRefusedAndSendNothing) {
    Script script;
    ScriptedPlugin plugin(script);
    // Pointers to members let one loop lengthen each of the eight texts in turn. Every round
    // starts from a fresh copy, so exactly one text is past the bound and the refusal can come
    // from no other.
    for (std::wstring TestMail::*text : {&TestMail::settings, &TestMail::recipient, &TestMail::sqlAccount,
                                         &TestMail::userName, &TestMail::remark, &TestMail::userMail,
                                         &TestMail::vault, &TestMail::machine}) {
        TestMail mail = mail_;
        mail.*text = std::wstring(4097, L'x');
        EXPECT_EQ(Run(mail), Reply(wire::kInvalidArg, L"The text of the test mail is longer than 4096 characters."));
    }
    EXPECT_EQ(script.sends, 0);
    // The bound itself is still allowed. The remark serves here because it is free text; settings
    // of 4096 letters x would be a single field and send nothing.
    mail_.remark = std::wstring(4096, L'x');
    EXPECT_EQ(Run(mail_), Answer(L"OK"));
    EXPECT_EQ(script.sends, 1);
}

TEST(SplitSmtpSettings, FieldsOfTheSettingsText) {
    CString server, address, name;
    EXPECT_FALSE(SplitSmtpSettings(L"a:b:c:d", server, address, name));
    // The fifth field is empty and last, so four are counted. The next case fails the same way,
    // while empty fields before the last one do count.
    EXPECT_FALSE(SplitSmtpSettings(L"a:b:c:d:", server, address, name));  // an empty last field is no field
    EXPECT_FALSE(SplitSmtpSettings(L"mx:25:none::", server, address, name));
    ASSERT_TRUE(SplitSmtpSettings(L"mx:25:none:u:s", server, address, name));
    EXPECT_EQ(server, L"mx");
    EXPECT_TRUE(address.IsEmpty() && name.IsEmpty());
    // Decoding has to follow the splitting: "Me%3A 100%25" decoded first would bring in another
    // colon, giving eight fields and, as the last case shows, no sender.
    ASSERT_TRUE(SplitSmtpSettings(L"mx:25:none:u:s:me@x.org:Me%3A 100%25", server, address, name));
    EXPECT_EQ(address, L"me@x.org");
    EXPECT_EQ(name, L"Me: 100%");
    // Eight fields still succeed, but without a sender. The address and name left by the call
    // before have to be emptied, not kept.
    ASSERT_TRUE(SplitSmtpSettings(L"mx:25:none:u:s:me@x.org:Me:extra", server, address, name));
    EXPECT_TRUE(address.IsEmpty() && name.IsEmpty());
}

}  // namespace
