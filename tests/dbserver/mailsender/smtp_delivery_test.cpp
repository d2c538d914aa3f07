// The batch send through the real mail plug-in to the SMTP sink on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/mailsender/mail_batch_send.h"
#include "tests/dbserver/mailsender/sender_test_support.h"
#include "tests/peers/stalling_smtp_peer.h"
#include "tests/support/com_servers.h"
#include "tests/support/smtp_sink.h"

namespace {

using namespace sendertest;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class SmtpDeliveryTest : public SenderTest {
protected:
    SmtpDeliveryTest() {
        SetSmtpString(L"Server", L"127.0.0.1");
        SetSmtpDword(L"Port", static_cast<DWORD>(sink_.port()));
        // No retries means one attempt per mail, so a refused mail fails at once and goes to the
        // cache without a pause.
        SetSmtpDword(L"RetriesAfterFailure", 0);
    }

    void Send(std::vector<NotificationMail>& mails) {
        SendMailBatch(mails, kDb, settings_, L"server", L"user", L"secret", road_);
    }

    MailSettings settings_;
    MailRoad road_;
    testsupport::SmtpSink sink_;
    testsupport::RegisteredServers servers_{{testsupport::MailPluginServerFile()}};
};

TEST_F(SmtpDeliveryTest, ThreeMailsReachEachItsOwnRecipientsOverOneConnection) {
    SetDisplayName(L"Stacklyn Test Vault");
    road_.senderAddress = MailRoad().senderAddress;  // the thread's road is made at its start
    std::vector<NotificationMail> mails = {
        Mail(L"anna@example.org", L"Document released", 0, L"Line one\nLine two"),
        Mail(L"bert@example.org;carl@example.org", L"Review due"),
        Mail(L"dora@example.org", L"Gr\u00fc\u00dfe")};
    Send(mails);

    const std::vector<testsupport::SinkMail> got = sink_.Mails();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].recipients, Strings{"anna@example.org"});
    EXPECT_EQ(got[1].recipients, (Strings{"bert@example.org", "carl@example.org"}));
    EXPECT_EQ(got[2].recipients, Strings{"dora@example.org"});
    EXPECT_EQ(got[0].Header("Subject"), "Document released");
    EXPECT_EQ(got[2].Header("Subject"), "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(got[0].body, "Line one\nLine two\n");
    for (const testsupport::SinkMail& mail : got) {
        EXPECT_EQ(mail.Header("From"), "Stacklyn Test Vault MailService <Stacklyn_Test_Vault@noreply>");
        EXPECT_EQ(mail.peerPort, got[0].peerPort) << "one connection serves the batch";
    }
    EXPECT_TRUE(Cached().empty());
    EXPECT_EQ(EventCount(), 0u);
}

TEST_F(SmtpDeliveryTest, ADeferredRecipientFailsOnlyItsOwnMailWhichWaitsInTheCache) {
    // The first list stays empty; the address in the second is answered with a temporary 451
    // reply, which is looked for in the event text below.
    sink_.SetRules({}, {"bert@example.org"});
    std::vector<NotificationMail> mails = {Mail(L"anna@example.org", L"1"), Mail(L"bert@example.org", L"2", 3),
                                           Mail(L"carl@example.org", L"3")};
    Send(mails);

    const std::vector<testsupport::SinkMail> got = sink_.Mails();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].recipients, Strings{"anna@example.org"});
    EXPECT_EQ(got[1].recipients, Strings{"carl@example.org"});
    ASSERT_EQ(Cached().size(), 1u);
    EXPECT_EQ(Text(Cached()[0].recipients), L"bert@example.org");
    // The mail came in with 3 retries and the failed attempt cost one, so 2 are left.
    EXPECT_EQ(Cached()[0].retries, 2u);
    const std::vector<std::wstring> errors = Events("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(L"Send mail failed\nError:\n", 0), 0u);
    EXPECT_NE(errors[0].find(L"451"), std::wstring::npos) << "the server's reply is the error text";
}

// A mail whose data the plug-in refuses fails that mail alone, as a try of it: the rest of the
// batch goes out, and the refused mail waits with the retries it has left, until it has none.
TEST_F(SmtpDeliveryTest, AMailTheServerCannotTakeFailsAloneAndNeitherSmugglesAHeaderNorHoldsUpTheRest) {
    std::vector<NotificationMail> mails = {Mail(L"anna@example.org", L"fine"),
                                           Mail(L"bert@example.org", L"Hi\r\nBcc: eve@example.org", 1),
                                           Mail(L"John Smith", L"no address"),
                                           Mail(L"carl@example.org", L"after")};
    Send(mails);

    const std::vector<testsupport::SinkMail> got = sink_.Mails();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].recipients, Strings{"anna@example.org"});
    EXPECT_EQ(got[1].recipients, Strings{"carl@example.org"});
    const std::vector<std::wstring> errors = Events("Error");
    ASSERT_EQ(errors.size(), 2u);
    for (const std::wstring& error : errors) EXPECT_EQ(error.rfind(L"Send mail failed:\n", 0), 0u);
    std::vector<NotificationMail> cached = Cached();
    ASSERT_EQ(cached.size(), 1u) << "the mail without retries is dropped, as after a failed send";
    EXPECT_EQ(Text(cached[0].recipients), L"bert@example.org");
    EXPECT_EQ(cached[0].retries, 0u);

    // Its last try fails too: it leaves the cache.
    Send(cached);
    EXPECT_EQ(sink_.Mails().size(), 2u);
    EXPECT_TRUE(Cached().empty());
}

// An SMTP server that takes the mail's envelope and then stalls would hold the send for its
// 30 s reply time-out, tries after it included; the stop's abort ends the batch at once, the
// mail keeps every retry, and a working server later gets it once.
TEST_F(SmtpDeliveryTest, TheStopsAbortEndsASendThatAStalledServerHoldsAndTheMailGoesOutOnceLater) {
    SetSmtpDword(L"RetriesAfterFailure", 5);
    std::vector<NotificationMail> mails = {Mail(L"anna@example.org", L"held", 3)};
    {
        testpeers::StallingSmtpPeer peer("MAIL", testpeers::StallingSmtpPeer::Then::kStall);
        SetSmtpDword(L"Port", peer.port());
        std::chrono::steady_clock::time_point aborted;
        std::thread stopper([&] {
            peer.WaitForStall();
            std::this_thread::sleep_for(200ms);
            aborted = std::chrono::steady_clock::now();
            road_.abort->mvAbort();
        });
        Send(mails);
        const auto returned = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_LT(returned - aborted, 5s);
        EXPECT_EQ(peer.stalls(), 1) << "no further try";
    }
    std::vector<NotificationMail> waiting = Cached();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].retries, 3u);
    EXPECT_EQ(EventCount(), 0u) << "an aborted send is no failure";

    SetSmtpDword(L"Port", static_cast<DWORD>(sink_.port()));
    MailRoad restarted;
    SendMailBatch(waiting, kDb, settings_, L"server", L"user", L"secret", restarted);
    ASSERT_EQ(sink_.Mails().size(), 1u);
    EXPECT_EQ(sink_.Mails()[0].recipients, Strings{"anna@example.org"});
    EXPECT_TRUE(Cached().empty());
}

}  // namespace
