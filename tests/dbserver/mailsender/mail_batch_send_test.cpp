// The batch send of one database's mails over the fake plug-in: the budget, what goes to the
// retry cache and what leaves it, and the plug-in's own failures.
#include "dbserver/mailsender/mail_batch_send.h"

#include <algorithm>

#include "tests/dbserver/mailsender/fake_mail_plugin.h"
#include "tests/dbserver/mailsender/sender_test_support.h"

namespace {

using namespace sendertest;
using Texts = std::vector<std::wstring>;

class MailBatchSendTest : public SenderTest {
protected:
    MailBatchSendTest() { SetSmtpDword(L"RetriesAfterFailure", 0); }

    void Send(std::vector<NotificationMail>& mails) {
        SendMailBatch(mails, kDb, settings_, L"server", L"user", L"secret");
    }

    // A mail stored in the cache and loaded back, as the notification job meets it.
    NotificationMail CachedMail(const wchar_t* recipients, uint32_t retries) {
        NotificationMail mail = Mail(recipients, recipients, retries + 1);
        MailCache::mvStore(kDb, mail);
        for (NotificationMail& loaded : Cached())
            if (loaded.recipients == recipients) return loaded;
        ADD_FAILURE() << "not cached";
        return mail;
    }

    static std::optional<NotificationMail> Entry(const wchar_t* recipients) {
        for (NotificationMail& mail : Cached())
            if (mail.recipients == recipients) return mail;
        return std::nullopt;
    }

    static Texts Subjects(const std::vector<fakeplugin::FakeMail>& mails) {
        Texts out;
        for (const auto& mail : mails) out.push_back(mail.subject);
        return out;
    }

    MailSettings settings_;  // ReadTick: the fake clock's start
    fakeplugin::Script script_;
    fakeplugin::ScopedFakePlugin fake_{script_};
};

TEST_F(MailBatchSendTest, EachMailIsFilledWithItsOwnValuesOnOneMessageAndOneConnection) {
    SetDisplayName(L"Vault Product");
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"First", 0, L"one\ntwo"),
                                           Mail(L"b@example.org;c@example.org", L"Second")};
    // The display name is read again for every mail.
    script_.onSend = [] { SetDisplayName(L"Renamed Product"); };
    Send(mails);

    ASSERT_EQ(script_.accepted.size(), 2u);
    const fakeplugin::FakeMail& first = script_.accepted[0];
    const fakeplugin::FakeMail& second = script_.accepted[1];
    EXPECT_EQ(first.senderAddress, L"Vault_Product@noreply");
    EXPECT_EQ(first.senderName, L"Vault Product MailService");
    EXPECT_EQ(second.senderName, L"Renamed Product MailService");
    EXPECT_EQ(second.senderAddress, L"Vault_Product@noreply");
    EXPECT_EQ(first.subject, L"First");
    EXPECT_EQ(first.body, L"one\ntwo");
    EXPECT_EQ(first.recipients, Texts{L"a@example.org"});
    EXPECT_EQ(second.recipients, Texts{L"b@example.org;c@example.org"}) << "the first mail's recipients were cleared";
    EXPECT_EQ(script_.connects, 1);
    EXPECT_EQ(EventCount(), 0u);
}

TEST_F(MailBatchSendTest, WhatEachOutcomeLeavesInTheRetryCache) {
    NotificationMail cachedSent = CachedMail(L"cached-sent@example.org", 2);
    NotificationMail cachedLast = CachedMail(L"cached-last@example.org", 0);
    NotificationMail cachedAgain = CachedMail(L"cached-again@example.org", 2);
    script_.accept = [](const fakeplugin::FakeMail& mail) { return mail.recipients[0].find(L"sent") != std::wstring::npos; };
    std::vector<NotificationMail> mails = {Mail(L"new-sent@example.org", L"s1", 3),
                                           Mail(L"new-dropped@example.org", L"s2", 0),
                                           Mail(L"new-kept@example.org", L"s3", 3), cachedSent, cachedLast,
                                           cachedAgain};
    Send(mails);

    EXPECT_EQ(script_.sendCalls.size(), 6u);
    EXPECT_FALSE(Entry(L"new-sent@example.org"));
    EXPECT_FALSE(Entry(L"new-dropped@example.org")) << "a new mail without retries that fails is dropped";
    ASSERT_TRUE(Entry(L"new-kept@example.org"));
    EXPECT_EQ(Entry(L"new-kept@example.org")->retries, 2u);
    EXPECT_FALSE(Entry(L"cached-sent@example.org")) << "a cached mail that went out leaves the cache";
    EXPECT_FALSE(Entry(L"cached-last@example.org")) << "a cached mail whose last retry failed leaves the cache";
    ASSERT_TRUE(Entry(L"cached-again@example.org"));
    EXPECT_EQ(Entry(L"cached-again@example.org")->retries, 1u);
    EXPECT_EQ(Cached().size(), 2u);
}

TEST_F(MailBatchSendTest, OnceTheBudgetIsSpentTheRestGoesToTheCacheUnsentAndOneEventFollows) {
    settings_.AllowedNotificationsTime = 2;
    script_.onSend = [this] { clock_.Advance(1500); };
    NotificationMail cached = CachedMail(L"d@example.org", 0);
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1"), Mail(L"b@example.org", L"2"),
                                           Mail(L"c@example.org", L"3", 4), cached};
    Send(mails);

    EXPECT_EQ(Subjects(script_.sendCalls), (Texts{L"1", L"2"})) << "nothing after the budget reaches the plug-in";
    ASSERT_TRUE(Entry(L"c@example.org"));
    EXPECT_EQ(Entry(L"c@example.org")->retries, 3u);
    ASSERT_TRUE(Entry(L"d@example.org")) << "a cached mail at 0 retries stays at 0 and in the cache";
    EXPECT_EQ(Entry(L"d@example.org")->retries, 0u);
    EXPECT_EQ(mails[3].retries, 1u);
    EXPECT_EQ(Events("Error"), Texts{L"Failed to send SMTP notifications. The time to process pending SMTP "
                                     L"notifications in MailCache has exceeded 2 seconds."});
}

TEST_F(MailBatchSendTest, ANewMailWithoutRetriesWhoseTurnComesAfterTheBudgetIsKeptWithNoneLeft) {
    settings_.AllowedNotificationsTime = 1;
    clock_.Advance(1001);
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"late", 0)};
    Send(mails);
    EXPECT_TRUE(script_.sendCalls.empty());
    ASSERT_EQ(Cached().size(), 1u);
    EXPECT_EQ(Cached()[0].retries, 0u);
}

TEST_F(MailBatchSendTest, AnEmptyBatchMakesNoPluginAndLogsNothingEvenWithTheBudgetSpent) {
    settings_.AllowedNotificationsTime = 1;
    clock_.Advance(60000);
    std::vector<NotificationMail> none;
    Send(none);
    EXPECT_EQ(script_.creates, 0);
    EXPECT_EQ(EventCount(), 0u);
}

TEST_F(MailBatchSendTest, APluginFailureKeepsEveryNewMailWithARetryAndLeavesCachedEntriesAlone) {
    struct Case {
        const char* what;
        HRESULT create, init;
        bool noMessage;
    };
    const Case cases[] = {{"cannot be made", E_NOINTERFACE, S_OK, false},
                          {"cannot be initialised", S_OK, HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION), false},
                          {"gives no message", S_OK, S_OK, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const NotificationMail& mail : Cached()) MailCache::mvRemove(kDb, mail);
        NotificationMail cached = CachedMail(L"cached@example.org", 2);
        script_.create = c.create;
        script_.init = c.init;
        script_.noMessage = c.noMessage;
        std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1", 0), Mail(L"b@example.org", L"2", 5),
                                               cached};
        Send(mails);
        EXPECT_TRUE(script_.sendCalls.empty());
        ASSERT_TRUE(Entry(L"a@example.org"));
        EXPECT_EQ(Entry(L"a@example.org")->retries, 0u) << "kept with one retry, which this store uses";
        ASSERT_TRUE(Entry(L"b@example.org"));
        EXPECT_EQ(Entry(L"b@example.org")->retries, 4u);
        ASSERT_TRUE(Entry(L"cached@example.org"));
        EXPECT_EQ(Entry(L"cached@example.org")->retries, 2u) << "a cached mail keeps its entry as it was";
        EXPECT_EQ(Cached().size(), 3u) << "no mail is stored twice";
    }
    EXPECT_EQ(EventCount(), 0u);
}

}  // namespace
