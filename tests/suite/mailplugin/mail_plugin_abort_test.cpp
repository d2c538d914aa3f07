// A server that stalls or drips: an abort from another thread ends the exchange at once, and
// a whole exchange never outlasts its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "suite/mailplugin/smtp_session.h"
#include "tests/peers/stalling_smtp_peer.h"
#include "tests/suite/mailplugin/mail_plugin_fixture.h"

namespace {

using namespace std::chrono_literals;
using mailfixture::Create;
using mailfixture::Fill;
using mailfixture::LastError;
using mailfixture::SetDword;
using mailfixture::SetString;
using testpeers::StallingSmtpPeer;
using Clock = std::chrono::steady_clock;

class MailPluginAbortTest : public ::testing::Test {
protected:
    // Plug-in, connection text, connection and a filled message for `peer`.
    void Prepare(const StallingSmtpPeer& peer) {
        SetString(L"Server", L"127.0.0.1");
        SetDword(L"Port", peer.port());
        plugin_ = Create<MailPlugin>(CLSID_MailPlugin);
        ASSERT_EQ(plugin_->Init(_bstr_t(L"sql"), _bstr_t(L"Vault"), _bstr_t(L"sa"), _bstr_t(L"pw")), S_OK);
        BSTR text = nullptr;
        ASSERT_EQ(plugin_->GetConnectText(&text), S_OK);
        connectText_.Attach(text);
        ASSERT_EQ(plugin_->GetConnection(&connection_), S_OK);
        ASSERT_EQ(plugin_->CreateMessage(&message_), S_OK);
        ASSERT_EQ(Fill(message_, {.recipients = L"anna@example.org"}), S_OK);
    }

    testsupport::TempRoot root_;
    CComPtr<MailPlugin> plugin_;
    _bstr_t connectText_;
    CComPtr<MailConnection> connection_;
    CComPtr<MailMessage> message_;
};

// Each stall would hold the call for the server's 30 s reply time-out; the abort, made by
// another thread once the peer stalls, ends it within about a second, and the connection
// refuses every later exchange without reaching the server again.
TEST_F(MailPluginAbortTest, AnAbortFromAnotherThreadEndsAStalledConnectOrSendAtOnceAndEveryLaterOne) {
    struct Case {
        const char* at;
        StallingSmtpPeer::Then then;
    } cases[] = {{"", StallingSmtpPeer::Then::kStall},      // the greeting, inside Connect
                 {"MAIL", StallingSmtpPeer::Then::kStall},  // inside Send
                 {"MAIL", StallingSmtpPeer::Then::kDrip},
                 {".", StallingSmtpPeer::Then::kStall}};    // after the message's data
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("at '") + c.at + "' " + (c.then == StallingSmtpPeer::Then::kDrip ? "drip" : "stall"));
        StallingSmtpPeer peer(c.at, c.then);
        Prepare(peer);
        CComPtr<IMailConnectionAbort> abort;
        ASSERT_EQ(connection_->QueryInterface(IID_IMailConnectionAbort, reinterpret_cast<void**>(&abort)), S_OK);
        const bool inConnect = *c.at == 0;
        if (!inConnect) {
            ASSERT_EQ(connection_->Connect(connectText_), S_OK) << platform::ToUtf8(LastError(connection_));
        }

        Clock::time_point aborted;
        std::thread stopper([&] {
            peer.WaitForStall();
            std::this_thread::sleep_for(200ms);
            aborted = Clock::now();
            abort->Abort();
        });
        const HRESULT hr = inConnect ? connection_->Connect(connectText_) : connection_->Send(message_);
        const Clock::time_point returned = Clock::now();
        stopper.join();
        EXPECT_EQ(hr, E_ABORT);
        EXPECT_LT(returned - aborted, 5s) << "ended by the abort, not by a time-out";
        EXPECT_NE(LastError(connection_).find(L"aborted"), std::wstring::npos) << platform::ToUtf8(LastError(connection_));

        EXPECT_EQ(connection_->Send(message_), E_ABORT);
        EXPECT_EQ(connection_->Connect(connectText_), E_ABORT);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(peer.stalls(), 1) << "nothing more went to the server";
        message_.Release();
        connection_.Release();
    }
}

// A server that drips its answers would pass every per-reply time-out (it answers well within
// 30 s, with more than a byte a second) and still hold the call for as long as it likes; the
// deadline ends the whole call. Here 1 s, against a greeting that takes about 8 s and replies
// to MAIL and to the message's data that take 3 to 5 s.
TEST_F(MailPluginAbortTest, ADrippingServerCannotHoldConnectOrSendPastTheDeadline) {
    SmtpExchangeLimits limits;
    limits.openDeadlineMs = 1000;
    limits.sendDeadlineMs = 1000;
    limits.slowestLinkBytesPerSecond = 1 << 30;
    for (const char* at : {"", "MAIL", "."}) {
        SCOPED_TRACE(std::string("at '") + at + "'");
        StallingSmtpPeer peer(at, StallingSmtpPeer::Then::kDrip);
        std::optional<SmtpSession> session(std::in_place, limits);
        SmtpSettings settings;
        settings.server = L"127.0.0.1";
        settings.port = peer.port();
        HRESULT hr = session->Open(settings, L"", L"");
        if (*at) {
            ASSERT_EQ(hr, S_OK) << platform::ToUtf8(session->LastError());
            hr = session->Send("sender@example.org", {"anna@example.org"}, "Subject: x\r\n\r\nbody\r\n");
        }
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_TIMEOUT)) << platform::ToUtf8(session->LastError());
        EXPECT_EQ(peer.stalls(), 1);
        const Clock::time_point closing = Clock::now();
        session.reset();
        EXPECT_LT(Clock::now() - closing, 5s) << "the closing QUIT waits for no reply";
    }
}

}  // namespace
