// The batch send through the real mail plug-in to the SMTP sink on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/mailsender/mail_batch_send.h"
#include "tests/dbserver/mailsender/sender_test_support.h"
#include "tests/support/com_servers.h"
#include "tests/support/smtp_sink.h"

namespace {

using namespace sendertest;
using Strings = std::vector<std::string>;

// Sends batches through the registered plug-in to a local SMTP sink. The sink is a member, so it
// already exists when the constructor body asks for its port and writes that into the plug-in's
// settings. The settings go into the registry below the base class's private root.
class SmtpDeliveryTest : public SenderTest {
protected:
    SmtpDeliveryTest() {
        SetSmtpString(L"Server", L"127.0.0.1");
        SetSmtpDword(L"Port", static_cast<DWORD>(sink_.port()));
        // No retries means one attempt per mail, so a refused mail fails at once and goes to the
        // cache without a pause.
        SetSmtpDword(L"RetriesAfterFailure", 0);
    }

    // Uses the same database name as the default of Cached(), so a mail that fails here can be
    // found there.
    void Send(std::vector<NotificationMail>& mails) {
        SendMailBatch(mails, kDb, settings_, L"server", L"user", L"secret");
    }

    MailSettings settings_;
    testsupport::SmtpSink sink_;
    testsupport::RegisteredServers servers_{{testsupport::MailPluginServerFile()}};
};

TEST_F(SmtpDeliveryTest, ThreeMailsReachEachItsOwnRecipientsOverOneConnection) {
    SetDisplayName(L"Stacklyn Test Vault");
    std::vector<NotificationMail> mails = {
        Mail(L"anna@example.org", L"Document released", 0, L"Line one\nLine two"),
        Mail(L"bert@example.org;carl@example.org", L"Review due"),
        Mail(L"dora@example.org", L"Gr\u00fc\u00dfe")};
    Send(mails);

    const std::vector<testsupport::SinkMail> got = sink_.Mails();
    // An ASSERT and not an EXPECT, because the lines below index into the list.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].recipients, Strings{"anna@example.org"});
    // The semicolon-separated list becomes two recipients of one mail. The outer parentheses keep
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(got[1].recipients, (Strings{"bert@example.org", "carl@example.org"}));
    EXPECT_EQ(got[2].recipients, Strings{"dora@example.org"});
    EXPECT_EQ(got[0].Header("Subject"), "Document released");
    // The subject is compared as UTF-8. The literal is split before the last letter because a hex
    // escape takes in every hex digit that follows, and \x9fe would be one oversized value.
    EXPECT_EQ(got[2].Header("Subject"), "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(got[0].body, "Line one\nLine two\n");
    for (const testsupport::SinkMail& mail : got) {
        EXPECT_EQ(mail.Header("From"), "Stacklyn Test Vault MailService <Stacklyn_Test_Vault@noreply>");
        // The peer port belongs to the client's end of the connection, so a second connection
        // would normally show another port.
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

TEST_F(SmtpDeliveryTest, ALineBreakInASubjectIsRefusedAndNeitherSmugglesAHeaderNorLosesTheRest) {
    std::vector<NotificationMail> mails = {Mail(L"anna@example.org", L"fine"),
                                           Mail(L"bert@example.org", L"Hi\r\nBcc: eve@example.org"),
                                           Mail(L"carl@example.org", L"after")};
    Send(mails);

    const std::vector<testsupport::SinkMail> got = sink_.Mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].recipients, Strings{"anna@example.org"});
    const std::vector<std::wstring> errors = Events("Error");
    ASSERT_EQ(errors.size(), 1u);
    // Here the colon follows "failed" directly, unlike the text for a server's refusal, "Send mail
    // failed\nError:\n". A refused subject is thus reported in another form, and it also stops the
    // batch: the third mail is not tried.
    EXPECT_EQ(errors[0].rfind(L"Send mail failed:\n", 0), 0u);
    // The refused mail has used its try and keeps the one retry that every new mail gets; the
    // one after it was not tried and waits with its retry.
    std::vector<NotificationMail> cached = Cached();
    ASSERT_EQ(cached.size(), 2u);
    for (const NotificationMail& mail : cached) EXPECT_EQ(mail.retries, 0u);

    // The refused mail is loaded first and fails again, now as its last try: it leaves the
    // cache, and the one behind it waits, untouched, for the next cycle.
    Send(cached);
    // Still only the first mail: this batch again stopped at the refused subject, before the mail
    // behind it was tried.
    EXPECT_EQ(sink_.Mails().size(), 1u);
    cached = Cached();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(Text(cached[0].recipients), L"carl@example.org");
    // With the refused mail gone from the cache, the remaining one is now first in its batch and
    // gets through on this third send.
    Send(cached);
    ASSERT_EQ(sink_.Mails().size(), 2u);
    EXPECT_EQ(sink_.Mails()[1].recipients, Strings{"carl@example.org"});
    EXPECT_TRUE(Cached().empty());
}

}  // namespace
