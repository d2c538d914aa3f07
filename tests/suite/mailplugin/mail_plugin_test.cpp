/*
 * Exercises the mail plugin through its COM interfaces and compares the results with what an SMTP
 * sink received. Most tests start the sink, change settings if they need to, open the connection
 * and the message, send, and then read the sink's record of envelope, headers, decoded body and
 * raw text. Settings have to be written before Open, since the connect text is made from them.
 * Refused calls are checked by HRESULT and by their error text, which comes from LastError for a
 * connection and from COM error info for the message and the plugin. The factory test at the end
 * works without a sink and watches when the library may be unloaded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/util/split_string.h"
#include "tests/suite/mailplugin/mail_plugin_fixture.h"

namespace {

using mailfixture::Fill;
using mailfixture::LastError;
using mailfixture::Mail;
using mailfixture::SetDword;
using mailfixture::SetString;
using mailfixture::W;
using testsupport::SinkMail;

// Adds nothing to the shared fixture; it gives these tests a suite name apart from that of the
// login tests.
class MailPluginTest : public mailfixture::PluginTest {};

TEST_F(MailPluginTest, AMailArrivesWithSenderSubjectHeadersAndBody) {
    Start();
    Open();
    // No sender is named here, so the sender address and name expected below are the defaults of
    // the Send helper's options.
    ASSERT_EQ(Send({.recipients = L"anna@example.org", .subject = L"Deadline reached", .body = L"First line\nSecond"}),
              S_OK);
    std::vector<SinkMail> mails = sink_->Mails();
    ASSERT_EQ(mails.size(), 1u);
    const SinkMail& m = mails[0];
    EXPECT_EQ(m.mailFrom, "VELTRANO_VLT@noreply.example");
    EXPECT_EQ(m.recipients, std::vector<std::string>{"anna@example.org"});
    EXPECT_EQ(m.Header("From"), "VELTRANO VLT MailService <VELTRANO_VLT@noreply.example>");
    EXPECT_EQ(m.Header("To"), "anna@example.org");
    EXPECT_EQ(m.Header("Subject"), "Deadline reached");
    EXPECT_EQ(m.contentType, "text/plain");
    EXPECT_EQ(m.charset, "utf-8");
    EXPECT_EQ(m.body, "First line\nSecond\n");
    EXPECT_NE(m.Header("Date").find("+0000"), std::string::npos);
    // "@noreply.example>" is 17 characters long, so finding it at size minus 17 means that the ID
    // ends with it.
    EXPECT_EQ(m.Header("Message-ID").find("@noreply.example>"), m.Header("Message-ID").size() - 17);
    EXPECT_EQ(LastError(connection_), L"<none>");
}

TEST_F(MailPluginTest, BodiesArriveIntactAsTextOrHtml) {
    struct Case {
        std::wstring body;
        std::string type;
        std::wstring decoded;
    };
    // Longer than the 76 characters that quoted-printable allows on a line, so the encoder has to
    // insert soft breaks that vanish again on decoding.
    const std::wstring longLine(200, L'x');
    // The type depends on how the body starts: <html> counts in either case and after leading
    // white space, <htm> does not. In the decoded text CR LF, a lone CR and a lone LF have each
    // become one LF, and a final LF is added. The last body starts a line with a dot, which SMTP
    // doubles in transit, so the dot must come back exactly once.
    const std::vector<Case> cases = {
        {L"<HTML><body>Hi</body></html>", "text/html", L"<HTML><body>Hi</body></html>\n"},
        {L"\r\n  <html>\n<p>x</p></html>", "text/html", L"\n  <html>\n<p>x</p></html>\n"},
        {L"<htm> is not html", "text/plain", L"<htm> is not html\n"},
        {L"Gr\u00FC\u00DFe \u20AC = 5 \U0001F600", "text/plain", L"Gr\u00FC\u00DFe \u20AC = 5 \U0001F600\n"},
        {L"CR LF\r\nCR\rLF\nend", "text/plain", L"CR LF\nCR\nLF\nend\n"},
        {L"trailing blanks  \nand a tab\t", "text/plain", L"trailing blanks  \nand a tab\t\n"},
        {longLine + L"\n." + longLine, "text/plain", longLine + L"\n." + longLine + L"\n"},
    };
    Start();
    Open();
    // The mails go out one after the other, so mails[i] below belongs to cases[i].
    for (const Case& c : cases) ASSERT_EQ(Send({.recipients = L"a@example.org", .body = c.body}), S_OK);
    std::vector<SinkMail> mails = sink_->Mails();
    ASSERT_EQ(mails.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(mails[i].contentType, cases[i].type) << i;
        EXPECT_EQ(W(mails[i].body), cases[i].decoded) << i;
        EXPECT_EQ(mails[i].transferEncoding, "quoted-printable") << i;
        // The raw text holds the headers too, so they are held to the same line length. getline
        // takes off the LF but leaves the CR. A run of 200 x needs at least three lines, as the =
        // of a soft break takes one of the 76 places.
        std::istringstream raw(mails[i].raw);
        for (std::string line; std::getline(raw, line);) EXPECT_LE(line.size(), 77u) << i;  // 76 and the CR
    }
}

TEST_F(MailPluginTest, SubjectsAndNamesOutsidePlainAsciiTravelEncoded) {
    Start();
    Open();
    // An encoded word may have at most 75 characters, so the 80 y alone force the subject into
    // several words, which must join again without a gap.
    const std::wstring subject = L"R\u00E9union \u00E0 l'\u00E9cole \u2013 \u65E5\u672C\u8A9E " + std::wstring(80, L'y');
    // Pure ASCII, but longer than the 998 characters a mail line may have and without a blank to
    // fold at, so it cannot go out as it is.
    const std::wstring longAscii(1200, L'z');
    ASSERT_EQ(Send({.recipients = L"J\u00FCrgen M\u00FCller <jm@example.org>", .subject = subject,
                    .senderName = L"B\u00FCro"}),
              S_OK);
    ASSERT_EQ(Send({.recipients = L"a@example.org", .subject = longAscii}), S_OK);
    // A subject that already looks like an encoded word would be decoded by the reader, so it has
    // to be encoded itself to arrive literally.
    ASSERT_EQ(Send({.recipients = L"a@example.org", .subject = L"=?UTF-8?B?eA==?= stays literal"}), S_OK);
    std::vector<SinkMail> mails = sink_->Mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(W(mails[0].Header("Subject")), subject);
    EXPECT_EQ(W(mails[0].Header("To")), L"J\u00FCrgen M\u00FCller <jm@example.org>");
    EXPECT_EQ(W(mails[0].Header("From")), L"B\u00FCro <VELTRANO_VLT@noreply.example>");
    EXPECT_EQ(W(mails[1].Header("Subject")), longAscii);
    EXPECT_EQ(mails[2].Header("Subject"), "=?UTF-8?B?eA==?= stays literal");
    // Only the part before the first empty line is checked. The loop reads unsigned char because a
    // signed one would make bytes from 0x80 up negative, and they would pass the comparison.
    for (const SinkMail& m : mails)
        for (unsigned char c : m.raw.substr(0, m.raw.find("\r\n\r\n"))) EXPECT_LT(c, 0x80);  // headers are ASCII
}

TEST_F(MailPluginTest, OneConnectionAndOneMessageServeABatchAndEachMailReachesOnlyItsRecipients) {
    Start();
    Open();
    // Semicolons and commas both part recipients, but the comma inside the quotes belongs to the
    // name. Empty entries are skipped, so the third list yields only emil. The To header joins the
    // addresses with commas whichever separator was used.
    const std::vector<std::wstring> recipients = {
        L"anna@example.org",
        L"ben@example.org; carl@example.org, \"Smith, Dora\" <dora@example.org>",
        L" ; emil@example.org;",
    };
    for (const std::wstring& r : recipients) ASSERT_EQ(Send({.recipients = r, .subject = r}), S_OK);
    std::vector<SinkMail> mails = sink_->Mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"anna@example.org"});
    EXPECT_EQ(mails[1].recipients,
              (std::vector<std::string>{"ben@example.org", "carl@example.org", "dora@example.org"}));
    EXPECT_EQ(mails[1].Header("To"), "ben@example.org, carl@example.org, \"Smith, Dora\" <dora@example.org>");
    EXPECT_EQ(mails[2].recipients, std::vector<std::string>{"emil@example.org"});
    std::set<std::string> ids;
    for (const SinkMail& m : mails) {
        // The sink sees the client's port, which would change if the plugin opened a new
        // connection for a mail.
        EXPECT_EQ(m.peerPort, mails[0].peerPort) << "every mail of the batch on the first connection";
        // A set drops duplicates, so three entries at the end mean three different IDs.
        ids.insert(m.Header("Message-ID"));
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(MailPluginTest, CcAndBccRecipientsGetTheMailBccOutsideTheHeaders) {
    Start();
    Open();
    ASSERT_EQ(Fill(message_, {.recipients = L"to@example.org"}), S_OK);
    ASSERT_EQ(message_->SetRecipients(_bstr_t(L"cc@example.org"), MAILPLUGIN_RECIPIENTS_CC), S_OK);
    ASSERT_EQ(message_->SetRecipients(_bstr_t(L"hidden@example.org; TO@example.org"), MAILPLUGIN_RECIPIENTS_BCC),
              S_OK);
    ASSERT_EQ(connection_->Send(message_), S_OK);
    std::vector<SinkMail> mails = sink_->Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients,
              (std::vector<std::string>{"to@example.org", "cc@example.org", "hidden@example.org"}));
    EXPECT_EQ(mails[0].Header("Cc"), "cc@example.org");
    // Searches the whole raw mail, so the address may turn up neither in a Bcc header nor anywhere
    // else.
    EXPECT_EQ(mails[0].raw.find("hidden"), std::string::npos);
}

TEST_F(MailPluginTest, RefusedOrDeferredRecipientsFailTheMailWithTheServersReply) {
    struct Case {
        testsupport::SmtpSinkOptions options;  // rules from the command line
        std::vector<std::string> refuse, defer;  // rules set while the sink runs
        std::wstring reply;
    };
    // The cases cover a permanent refusal (550) set through the options, a deferral (451) set on
    // the running sink, and a rule in capitals that still matches the lower-case address. The
    // reply repeats the address as the plugin sent it, not as the rule spells it.
    const std::vector<Case> cases = {
        {{.refuse = {"bad@example.org"}}, {}, {}, L"550 5.1.1 <bad@example.org>: Recipient address rejected"},
        {{}, {}, {"bad@example.org"}, L"451 4.3.0 <bad@example.org>: Try again later"},
        {{}, {"BAD@example.org"}, {}, L"550 5.1.1 <bad@example.org>: Recipient address rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.reply));
        // Each case has a root, a sink and a plugin of its own. The settings are written once the
        // root exists and before Init reads them.
        testsupport::TempRoot root;
        testsupport::SmtpSink sink(c.options);
        sink.SetRules(c.refuse, c.defer);
        SetString(L"Server", L"127.0.0.1");
        SetDword(L"Port", static_cast<DWORD>(sink.port()));
        auto plugin = mailfixture::Create<MailPlugin>(CLSID_MailPlugin);
        ASSERT_EQ(plugin->Init(nullptr, nullptr, nullptr, nullptr), S_OK);
        BSTR text = nullptr;
        ASSERT_EQ(plugin->GetConnectText(&text), S_OK);
        _bstr_t connectText(text, false);
        CComPtr<MailConnection> connection;
        CComPtr<MailMessage> message;
        ASSERT_EQ(plugin->GetConnection(&connection), S_OK);
        ASSERT_EQ(plugin->CreateMessage(&message), S_OK);
        ASSERT_EQ(connection->Connect(connectText), S_OK);

        // One refused recipient fails the whole mail: nobody gets a part of it.
        ASSERT_EQ(Fill(message, {.recipients = L"good@example.org; bad@example.org"}), S_OK);
        EXPECT_TRUE(FAILED(connection->Send(message)));
        std::wstring error = LastError(connection);
        // Position 0 means that the error text begins with the server's reply; more text may
        // follow it.
        EXPECT_EQ(error.find(c.reply), 0u) << platform::ToUtf8(error);
        EXPECT_TRUE(sink.Mails().empty());

        // The same connection goes on with the next mail.
        ASSERT_EQ(Fill(message, {.recipients = L"good@example.org"}), S_OK);
        // The failed mail must leave the SMTP session ready for a new one, and the success must
        // clear the earlier error text.
        EXPECT_EQ(connection->Send(message), S_OK);
        EXPECT_EQ(LastError(connection), L"<none>");
        ASSERT_EQ(sink.Mails().size(), 1u);
        EXPECT_EQ(sink.Mails()[0].recipients, std::vector<std::string>{"good@example.org"});
    }
}

TEST_F(MailPluginTest, AServerThatIsDownFailsConnectAndSendAtOnce) {
    Start();
    Open();
    // Stops the sink after Open, so connection_ has been connected once and loses its server only
    // now.
    sink_->Stop();
    EXPECT_TRUE(FAILED(Send({.recipients = L"a@example.org"})));
    std::wstring error = LastError(connection_);
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_NE(error.find(L"onnect"), std::wstring::npos) << platform::ToUtf8(error);

    CComPtr<MailConnection> fresh;
    ASSERT_EQ(plugin_->GetConnection(&fresh), S_OK);
    EXPECT_TRUE(FAILED(fresh->Connect(connectText_)));
    EXPECT_NE(LastError(fresh), L"<none>");
    // A connection whose Connect failed does not try again in Send. That sets it apart from
    // connection_, which was open before and reconnects below.
    EXPECT_TRUE(FAILED(fresh->Send(message_)));  // never connected
    EXPECT_NE(LastError(fresh).find(L"not open"), std::wstring::npos);

    // The kept connection has only the address from its first Connect, so the sink has to come
    // back on the same port.
    sink_->Restart();
    EXPECT_EQ(Send({.recipients = L"a@example.org"}), S_OK) << "the kept connection reconnects";
    // One mail, not two: the send that failed while the sink was down is not delivered later.
    EXPECT_EQ(sink_->Mails().size(), 1u);
}

TEST_F(MailPluginTest, LineBreaksInRecipientsSubjectOrSenderAreRefused) {
    Start();
    Open();
    // Gives the message valid contents first, so that a refused call which had changed something
    // would show in the mail sent at the end.
    ASSERT_EQ(Fill(message_, {.recipients = L"a@example.org", .subject = L"Kept"}), S_OK);
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
    };
    // Covers CR LF, a lone LF and a lone CR, and the sender's address and name separately. The
    // lambdas hold the calls back until the loop, where the trace names the case.
    const std::vector<Case> cases = {
        {"subject", [&] { return message_->SetSubject(_bstr_t(L"Hi\r\nBcc: victim@example.org")); }},
        {"subject LF", [&] { return message_->SetSubject(_bstr_t(L"Hi\nX: y")); }},
        {"recipients", [&] { return message_->SetRecipients(_bstr_t(L"b@example.org\r\nBcc: v@example.org"), 0); }},
        {"recipients CR", [&] { return message_->SetRecipients(_bstr_t(L"b@example.org\rv@example.org"), 0); }},
        {"sender address", [&] { return message_->SetSender(_bstr_t(L"x@example.org\n"), _bstr_t(L"N"), 1); }},
        {"sender name", [&] { return message_->SetSender(_bstr_t(L"x@example.org"), _bstr_t(L"N\r\nBcc: v"), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HRESULT hr = c.call();
        // Has to be an ASSERT: the helper below needs a failed HRESULT to throw, and without an
        // exception the text would go unchecked.
        ASSERT_EQ(hr, E_INVALIDARG);
        try {
            // Turns the HRESULT and the error info left by the message into a _com_error, whose
            // description is the text to check.
            _com_issue_errorex(hr, message_, IID_MailMessage);
        } catch (const _com_error& e) {
            EXPECT_NE(std::wstring(e.Description().view()).find(L"line break"), std::wstring::npos);
        }
    }
    // Nothing of the refused calls reached the message.
    ASSERT_EQ(connection_->Send(message_), S_OK);
    std::vector<SinkMail> mails = sink_->Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"a@example.org"});
    EXPECT_EQ(mails[0].Header("Subject"), "Kept");
    EXPECT_EQ(mails[0].HeaderCount("Bcc"), 0);
    EXPECT_EQ(mails[0].mailFrom, "VELTRANO_VLT@noreply.example");
}

TEST_F(MailPluginTest, MalformedRecipientsAreRefusedAndAMailWithoutRecipientsIsNotSent) {
    Start();
    Open();
    // In order: a quote that is never closed, an angle bracket that is never closed, a blank in a
    // bare address, text after the closing bracket, and a name with an empty address.
    for (const wchar_t* text : {L"\"open quote <a@example.org>", L"a@example.org; <b@example.org", L"a b@example.org",
                                L"<a@example.org> trailing", L"Name <>"}) {
        EXPECT_EQ(message_->SetRecipients(_bstr_t(text), 0), E_INVALIDARG) << platform::ToUtf8(text);
    }
    // The address is valid; 3 is refused because it is not one of the recipient kinds.
    EXPECT_EQ(message_->SetRecipients(_bstr_t(L"a@example.org"), 3), E_INVALIDARG);
    // A list of nothing but separators is well formed, so setting it succeeds; the lack of
    // recipients comes out only in Send.
    ASSERT_EQ(Fill(message_, {.recipients = L" ; "}), S_OK);
    EXPECT_EQ(connection_->Send(message_), E_INVALIDARG);
    EXPECT_EQ(LastError(connection_), L"The mail has no recipients.");
    EXPECT_TRUE(sink_->Mails().empty());
}

TEST_F(MailPluginTest, ConnectTextNamesServerAndSenderAndEscapesColons) {
    Start();
    SetString(L"Security", L"None");
    SetString(L"SenderAddress", L"relay@example.org");
    // Holds both the separator and the escape sign. The percent sign must be escaped as well, or a
    // name that really contains %3A would come back with a colon.
    SetString(L"SenderName", L"Vault: 100% mail");
    Open();
    std::vector<std::wstring> fields;
    // An unescaped colon in the sender name would give eight fields instead of seven.
    SplitString(std::wstring(connectText_.view()), L':', fields);
    ASSERT_EQ(fields.size(), 7u) << platform::ToUtf8(std::wstring(connectText_.view()));
    EXPECT_EQ(fields[0], L"127.0.0.1");
    EXPECT_EQ(fields[1], std::to_wstring(sink_->port()));
    // The setting was written "None"; the connect text carries the mode in lower case.
    EXPECT_EQ(fields[2], L"none");
    EXPECT_EQ(fields[5], L"relay@example.org");
    EXPECT_EQ(fields[6], L"Vault%3A 100%25 mail");

    // Without a sender of its own the message goes out from the connection's sender; with
    // one, the configured sender stays the envelope sender.
    ASSERT_EQ(Send({.recipients = L"a@example.org", .sender = L"", .senderName = L""}), S_OK);
    ASSERT_EQ(Send({.recipients = L"a@example.org"}), S_OK);
    std::vector<SinkMail> mails = sink_->Mails();
    ASSERT_EQ(mails.size(), 2u);
    // The name is quoted in the header because a colon may not stand bare in a display name.
    EXPECT_EQ(mails[0].Header("From"), "\"Vault: 100% mail\" <relay@example.org>");
    EXPECT_EQ(mails[1].Header("From"), "VELTRANO VLT MailService <VELTRANO_VLT@noreply.example>");
    for (const SinkMail& m : mails) EXPECT_EQ(m.mailFrom, "relay@example.org");
}

TEST_F(MailPluginTest, MalformedConnectTextsFailWithoutEchoingTheText) {
    Start();
    auto connection = mailfixture::Create<MailConnection>(CLSID_MailConnection);
    // The first two texts have too few fields and the third has eight, one too many. Then follow a
    // port that is not a number, an unknown security mode, a slash and an @ in the host, and a
    // port above 65535. The last three have sender addresses with brackets or a control character.
    for (const wchar_t* text : {L"", L"host:25:none:secretuser", L"host:25:none:u:s:a:b:extra",
                                L"host:port:none:::", L"host:25:ssl:::", L"evil/host:25:none:::", L"h@x:25:none:::",
                                L"host:70000:none:::",
                                // a sender address that would add a parameter to the envelope
                                L"host:25:none:::a@b> NOTIFY=NEVER:", L"host:25:none:::<a@b>:",
                                L"host:25:none:::a\x01@b:"}) {
        EXPECT_EQ(connection->Connect(_bstr_t(text)), E_INVALIDARG) << platform::ToUtf8(text);
        std::wstring error = LastError(connection);
        // A connect text can hold a login name, so the error may say what is wrong but not quote
        // the text.
        EXPECT_EQ(error.find(L"secretuser"), std::wstring::npos);
        EXPECT_EQ(error.find(L"evil"), std::wstring::npos);
    }
    // Five fields are enough; the sender fields are then empty.
    EXPECT_EQ(connection->Connect(_bstr_t((L"127.0.0.1:" + std::to_wstring(sink_->port()) + L":NONE::").c_str())),
              S_OK);
}

TEST_F(MailPluginTest, InitNeedsAConfiguredServer) {
    testsupport::TempRoot root;
    auto plugin = mailfixture::Create<MailPlugin>(CLSID_MailPlugin);
    // Starts as a junk pointer, to show that GetConnectText sets its result to null even when it
    // fails because Init has not run.
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(plugin->GetConnectText(&text), E_UNEXPECTED);
    EXPECT_EQ(text, nullptr);
    HRESULT hr = plugin->Init(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
    try {
        // Throws with the plugin's error text, which has to name the setting that is missing.
        _com_issue_errorex(hr, plugin, IID_MailPlugin);
    } catch (const _com_error& e) {
        EXPECT_NE(std::wstring(e.Description().view()).find(L"Server"), std::wstring::npos);
    }
    SetString(L"Server", L"mail.example.org");
    // From here on, one setting after the other is added and Init is called again on the same
    // plugin, so a failed Init must not prevent a later one from succeeding.
    SetString(L"Security", L"SSLv2");
    EXPECT_EQ(plugin->Init(nullptr, nullptr, nullptr, nullptr), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
    SetString(L"Security", L"TLS");
    SetString(L"User", L"mailer");
    EXPECT_EQ(plugin->Init(nullptr, nullptr, nullptr, nullptr), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION))
        << "a login needs the name of its secret";
    SetString(L"PasswordSecret", L"SmtpLogin");
    ASSERT_EQ(plugin->Init(nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(plugin->GetConnectText(&text), S_OK);
    _bstr_t owned(text, false);
    // No port was set, so 465 comes from the TLS mode. The text carries the name of the secret,
    // not a password, and the two empty fields at the end are the sender's.
    EXPECT_EQ(std::wstring(owned.view()), L"mail.example.org:465:tls:mailer:SmtpLogin::");
}

TEST(MailPluginFactory, MakesTheThreeClassesAndNothingElse) {
    testsupport::TempRoot root;
    // Junk again, so that the check for null proves that the failed call wrote to it.
    void* object = reinterpret_cast<void*>(1);
    // An interface ID passed as the class ID is an unknown class; the next call names a known
    // class but an interface it does not have.
    EXPECT_EQ(MailPluginCreateInstance(IID_MailPlugin, IID_IUnknown, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(MailPluginCreateInstance(CLSID_MailMessage, IID_MailConnection, &object), E_NOINTERFACE);
    // Holds only if no plugin object from an earlier test in this process is still alive.
    EXPECT_EQ(MailPluginCanUnloadNow(), S_OK);

    CComPtr<IClassFactory> factory;
    ASSERT_EQ(MailPluginGetClassObject(CLSID_MailConnection, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    CComPtr<MailConnection> connection;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_MailConnection, reinterpret_cast<void**>(&connection)), S_OK);
    EXPECT_EQ(MailPluginCanUnloadNow(), S_FALSE);
    CComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(connection.QueryInterface(&support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_MailConnection), S_OK);
    // This pointer is a second reference to the same object, so both it and connection have to go
    // before the object dies.
    support.Release();
    connection.Release();
    // The factory is still held here, so a reference to it does not keep the library loaded; only
    // objects and LockServer do.
    EXPECT_EQ(MailPluginCanUnloadNow(), S_OK);
    factory->LockServer(TRUE);
    EXPECT_EQ(MailPluginCanUnloadNow(), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(MailPluginCanUnloadNow(), S_OK);
}

}  // namespace
