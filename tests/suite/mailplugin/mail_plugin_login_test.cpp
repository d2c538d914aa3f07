/*
 * Walks the mail plugin's login from settings to server and checks where the password may and may
 * not go. A test first sets up an SMTP sink and the plugin's settings, and stores the password in
 * the private data store under a name. Init and GetConnectText then turn the settings into a
 * connect text, and a connection gets that text in Connect. The settings and the stored secret
 * therefore have to be in place before the connect they are meant for. Failures are judged by the
 * HRESULT and by the text that LastError reads from the connection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/suite/mailplugin/mail_plugin_fixture.h"

namespace {

using mailfixture::LastError;
using mailfixture::SetString;
using testsupport::SinkTls;

constexpr wchar_t kPassword[] = L"s3cr\u00E9t:%;";

class MailPluginLoginTest : public mailfixture::PluginTest {
protected:
    // A sink that wants the login, and the machine configured for it.
    void StartWithLogin(SinkTls tls, const wchar_t* security) {
        // The sink compares UTF-8, while the store below takes the wide string, so both sides
        // start from the same constant.
        Start({.login = "mailer", .password = platform::ToUtf8(kPassword), .tls = tls});
        SetString(L"Security", security);
        SetString(L"User", L"mailer");
        SetString(L"PasswordSecret", L"SmtpLogin");
        SetString(L"CaFile", mailfixture::W(sink_->caFile()));
        StorePrivateData(L"SmtpLogin", kPassword);
    }

    // Init and connection text only: the connect is the subject of the test.
    std::wstring ConnectText() {
        EXPECT_EQ(plugin_->Init(nullptr, nullptr, nullptr, nullptr), S_OK);
        BSTR text = nullptr;
        EXPECT_EQ(plugin_->GetConnectText(&text), S_OK);
        // The false hands the BSTR over without a copy, so _bstr_t frees it on return.
        _bstr_t owned(text, false);
        return std::wstring(owned.view());
    }

    HRESULT ConnectWith(const std::wstring& text) {
        // GetConnection writes into the pointer's address, so a connection still held there would
        // be overwritten and leaked.
        connection_.Release();
        EXPECT_EQ(plugin_->GetConnection(&connection_), S_OK);
        return connection_->Connect(_bstr_t(text.c_str()));
    }

    void ExpectNoSecretIn(const std::wstring& text) {
        // The kPassword constant and the wrong password used below both start with s3cr, so this
        // one search covers either.
        EXPECT_EQ(text.find(L"s3cr"), std::wstring::npos) << platform::ToUtf8(text);
    }
};

TEST_F(MailPluginLoginTest, TheLoginGoesOverStartTlsOrTlsWithThePasswordFromThePrivateDataStore) {
    // The settings spell the mode in upper and in lower case across these tests, and the plugin
    // takes both.
    for (auto [tls, security] : {std::pair{SinkTls::StartTls, L"STARTTLS"}, std::pair{SinkTls::Implicit, L"tls"}}) {
        SCOPED_TRACE(platform::ToUtf8(security));
        // The second pass needs a fresh message and connection, because the sink and the settings
        // change with the TLS mode.
        message_.Release();
        connection_.Release();
        StartWithLogin(tls, security);
        Open();
        ExpectNoSecretIn(std::wstring(connectText_.view()));
        ASSERT_EQ(Send({.recipients = L"a@example.org", .body = L"over TLS"}), S_OK)
            << platform::ToUtf8(LastError(connection_));
        ASSERT_EQ(sink_->Mails().size(), 1u);
        EXPECT_EQ(sink_->Mails()[0].login, "mailer");
        EXPECT_EQ(sink_->Mails()[0].body, "over TLS\n");
    }
}

TEST_F(MailPluginLoginTest, AWrongPasswordFailsConnectWithTheServersReplyAndNoSecret) {
    StartWithLogin(SinkTls::StartTls, L"starttls");
    // Replaces the secret stored by StartWithLogin under the same name, while the sink goes on
    // expecting kPassword.
    StorePrivateData(L"SmtpLogin", L"s3cr-wrong");
    EXPECT_TRUE(FAILED(ConnectWith(ConnectText())));
    std::wstring error = LastError(connection_);
    // 535 is the SMTP reply code for failed authentication, so the server's own answer reaches the
    // caller.
    EXPECT_NE(error.find(L"535"), std::wstring::npos) << platform::ToUtf8(error);
    ExpectNoSecretIn(error);
    EXPECT_EQ(error.find(L"mailer"), std::wstring::npos);
}

TEST_F(MailPluginLoginTest, AMissingSecretFailsConnect) {
    StartWithLogin(SinkTls::StartTls, L"starttls");
    SetString(L"PasswordSecret", L"NoSuchSecret");
    // Init and GetConnectText still succeed within ConnectText; the secret is looked up only by
    // Connect, which reports the missing name.
    EXPECT_EQ(ConnectWith(ConnectText()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(LastError(connection_).find(L"private-data store"), std::wstring::npos);
}

TEST_F(MailPluginLoginTest, TheServersCertificateIsChecked) {
    StartWithLogin(SinkTls::Implicit, L"TLS");
    SetString(L"CaFile", L"");  // the system's authorities do not know the sink's certificate
    EXPECT_TRUE(FAILED(ConnectWith(ConnectText())));
    EXPECT_NE(LastError(connection_), L"<none>");
    EXPECT_TRUE(sink_->Mails().empty());
}

TEST_F(MailPluginLoginTest, StartTlsThatTheServerDoesNotOfferFailsBeforeTheLogin) {
    // A sink without TLS, which would take the login in plain text.
    Start({.login = "mailer", .password = platform::ToUtf8(kPassword)});
    SetString(L"Security", L"STARTTLS");
    SetString(L"User", L"mailer");
    SetString(L"PasswordSecret", L"SmtpLogin");
    StorePrivateData(L"SmtpLogin", kPassword);
    EXPECT_TRUE(FAILED(ConnectWith(ConnectText())));
    EXPECT_NE(LastError(connection_), L"<none>");
}

TEST_F(MailPluginLoginTest, AConnectTextFromElsewhereNeverCarriesThePasswordToAnotherServer) {
    StartWithLogin(SinkTls::StartTls, L"STARTTLS");
    // The plugin's own text is the reference: server, port, security, user, secret name, sender
    // address and sender name, parted by colons. Each variant below differs from it in a single
    // field.
    const std::wstring configured = ConnectText();
    // The second sink has the same login and password, so differing credentials cannot be what
    // makes the connect fail there.
    testsupport::SmtpSink other({.login = "mailer", .password = platform::ToUtf8(kPassword)});
    const std::wstring port = std::to_wstring(sink_->port()), otherPort = std::to_wstring(other.port());
    for (const std::wstring& text : {
             L"127.0.0.1:" + otherPort + L":starttls:mailer:SmtpLogin::",  // another server
             L"localhost:" + port + L":starttls:mailer:SmtpLogin::",       // another name for it
             L"127.0.0.1:" + port + L":none:mailer:SmtpLogin::",           // without TLS
             L"127.0.0.1:" + port + L":starttls:mailer:OtherSecret::",     // another secret
             L"127.0.0.1:" + port + L":starttls:root:SmtpLogin::",         // another login
             L"127.0.0.1:" + port + L":starttls:mailer:SmtpLogin:boss@example.org:",  // another sender
             L"127.0.0.1:" + port + L":starttls:mailer:SmtpLogin::The Boss",          // another sender name
         }) {
        SCOPED_TRACE(platform::ToUtf8(text));
        // The exact code and the wording of the error tell this refusal from a failed network
        // connect, TLS handshake or login.
        EXPECT_EQ(ConnectWith(text), E_ACCESSDENIED);
        EXPECT_NE(LastError(connection_).find(L"password is sent only there"), std::wstring::npos);
    }
    EXPECT_EQ(ConnectWith(configured), S_OK);
    // Without a login a text may name any server.
    EXPECT_EQ(ConnectWith(L"127.0.0.1:" + otherPort + L":none:::x@example.org:X"), S_OK);
}

}  // namespace
