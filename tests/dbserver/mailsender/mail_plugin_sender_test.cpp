// The sender's attempts for one mail, its events and pauses, and the making of the plug-in.
#include "dbserver/mailsender/mail_plugin_sender.h"

#include <optional>

#include "tests/dbserver/mailsender/fake_mail_plugin.h"
#include "tests/dbserver/mailsender/sender_test_support.h"

namespace {

using namespace sendertest;
using Texts = std::vector<std::wstring>;

// Runs the sender against a scripted plug-in. The order of the fields matters: fake_ is built from
// references to script_ and road_, so both must be declared before it and are destroyed after it.
// A test changes script_ to steer the plug-in and reads its counters back from there.
class MailPluginSenderTest : public SenderTest {
protected:
    // A sender initialised on the fake plug-in, its message made.
    void Prepare(MailPluginSender& sender) {
        // An ASSERT in a helper ends only the helper, so a failure here is recorded but the
        // calling test runs on.
        ASSERT_TRUE(sender.mbInit(L"server", kDb, L"user", L"secret"));
        ASSERT_EQ(sender.plugin->CreateMessage(&sender.message), S_OK);
    }

    fakeplugin::Script script_;
    MailRoad road_;
    fakeplugin::ScopedFakePlugin fake_{script_, road_};
};

TEST_F(MailPluginSenderTest, AConnectionThatNeverComesUpIsTriedRetriesAfterFailurePlusOneTimes) {
    struct Case {
        std::optional<DWORD> setting;
        int attempts;
        Texts retryEvents;
    };
    // The case without a setting must come first: the value written by a later case stays in the
    // registry for the rest of the test. Unset behaves like 5 retries, which makes 6 attempts.
    const Case cases[] = {
        {std::nullopt, 6,
         {L"Failed to connect\nRetrying : 5\n", L"Failed to connect\nRetrying : 4\n", L"Failed to connect\nRetrying : 3\n",
          L"Failed to connect\nRetrying : 2\n", L"Failed to connect\nRetrying : 1\n"}},
        {0, 1, {}},
        {2, 3, {L"Failed to connect\nRetrying : 2\n", L"Failed to connect\nRetrying : 1\n"}},
    };
    script_.connectFailures = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        if (c.setting) SetSmtpDword(L"RetriesAfterFailure", *c.setting);
        // Events and counters pile up over the cases, so each case is judged by what it adds to
        // these starting values.
        const Texts infoBefore = Events("Information"), errorsBefore = Events("Error");
        const int connectsBefore = script_.connects, pausesBefore = pauses_.advances();
        {
            MailPluginSender sender(fake_.creator());
            Prepare(sender);
            EXPECT_FALSE(sender.mbSend());
            EXPECT_FALSE(sender.connection) << "a connection that failed is not kept";
        }
        EXPECT_EQ(script_.connects - connectsBefore, c.attempts);
        EXPECT_EQ(pauses_.advances() - pausesBefore, c.attempts - 1) << "one 200 ms pause between two attempts";
        Texts info = Events("Information"), errors = Events("Error");
        EXPECT_EQ(Texts(info.begin() + infoBefore.size(), info.end()), c.retryEvents);
        // However many attempts fail, only the last one writes an error event; the earlier ones
        // show up as information events.
        EXPECT_EQ(Texts(errors.begin() + errorsBefore.size(), errors.end()),
                  Texts{L"Send mail failed\nError:\n451 try again later"});
    }
}

TEST_F(MailPluginSenderTest, AFailedSendConnectsAgainAndTheLastFailureKeepsTheConnectionForTheNextMail) {
    SetSmtpDword(L"RetriesAfterFailure", 1);
    int sends = 0;
    // Refuses sends 1 and 2 and accepts from send 3 on. With one retry, the first mbSend uses up
    // both refusals, and send 3 is the first attempt of the second mbSend.
    script_.accept = [&sends](const fakeplugin::FakeMail&) { return ++sends > 2; };
    MailPluginSender sender(fake_.creator());
    Prepare(sender);

    EXPECT_FALSE(sender.mbSend());
    EXPECT_EQ(script_.connects, 2) << "the retry connects afresh";
    EXPECT_EQ(pauses_.advances(), 1);
    // A refused mail leaves the connection in place after the last attempt, whereas a connect that
    // fails leaves none.
    EXPECT_TRUE(sender.connection);

    EXPECT_TRUE(sender.mbSend());
    EXPECT_EQ(script_.connects, 2) << "the kept connection is used without connecting again";
    EXPECT_EQ(script_.connections, 2);
    EXPECT_EQ(Events("Information"), Texts{L"Failed to send mail\nRetrying : 1\n"});
    EXPECT_EQ(Events("Error"), Texts{L"Send mail failed\nError:\n451 try again later"});
}

TEST_F(MailPluginSenderTest, FailuresWithoutAnErrorTextOrAConnectionObject) {
    SetSmtpDword(L"RetriesAfterFailure", 2);
    script_.connectFailures = -1;
    script_.errorText = false;
    {
        MailPluginSender sender(fake_.creator());
        Prepare(sender);
        EXPECT_FALSE(sender.mbSend());
    }
    EXPECT_EQ(Events("Error"), Texts{L"Send mail failed\n(Unknown error)"});

    // No connection object at all: the attempts follow one another at once, and there is no
    // connection to ask for an error text.
    script_.noConnection = true;
    // The first half has already logged events and taken pauses, so the second half is compared
    // with the totals reached here.
    const size_t events = EventCount();
    const int pauses = pauses_.advances();
    {
        MailPluginSender sender(fake_.creator());
        Prepare(sender);
        EXPECT_FALSE(sender.mbSend());
    }
    // The retry setting of 2 is still in force, yet without a connection object a failed mbSend
    // leaves neither retry events nor an error event.
    EXPECT_EQ(EventCount(), events);
    EXPECT_EQ(pauses_.advances(), pauses);
}

TEST_F(MailPluginSenderTest, TheLargestRetrySettingStillTriesAndLogsARetryCountInRange) {
    SetSmtpDword(L"RetriesAfterFailure", 0xFFFFFFFFu);
    int sends = 0;
    // Refuses the first send only, so the test ends after one retry instead of working through the
    // huge setting.
    script_.accept = [&sends](const fakeplugin::FakeMail&) { return ++sends > 1; };
    MailPluginSender sender(fake_.creator());
    Prepare(sender);
    EXPECT_TRUE(sender.mbSend()) << "RetriesAfterFailure + 1 must not wrap to no attempt at all";
    // The setting is 4294967295, but the logged count is 2147483647, the largest signed 32-bit
    // value, so it cannot come out negative.
    EXPECT_EQ(Events("Information"), Texts{L"Failed to send mail\nRetrying : 2147483647\n"});
}

TEST_F(MailPluginSenderTest, InitSucceedsOnlyWhenThePluginIsMadeAndAnswersSOk) {
    struct Case {
        HRESULT create, init;
        bool ready;
    };
    // S_FALSE is a success code to the SUCCEEDED macro, yet it must count as a failed
    // initialisation: only S_OK itself will do.
    for (const Case& c : {Case{S_OK, S_OK, true}, Case{E_NOINTERFACE, S_OK, false}, Case{S_OK, S_FALSE, false},
                          Case{S_OK, HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION), false}}) {
        script_.create = c.create;
        script_.init = c.init;
        MailPluginSender sender(fake_.creator());
        EXPECT_EQ(sender.mbInit(L"server", kDb, L"user", L"secret"), c.ready) << std::hex << c.create << " " << c.init;
    }
    EXPECT_EQ(EventCount(), 0u) << "an initialisation failure is not logged";
}

TEST_F(MailPluginSenderTest, TheSenderAddressWritesBlanksAsUnderscoresAndIsFixedForTheRoadsLife) {
    SetDisplayName(L"North Wind Vault");
    MailRoad road;
    EXPECT_EQ(Text(road.senderAddress), L"North_Wind_Vault@noreply");
    SetDisplayName(L"Renamed");
    EXPECT_EQ(Text(road.senderAddress), L"North_Wind_Vault@noreply");
    // The temporary road is made after the renaming, which shows that the name is read when a road
    // is made and not when its address is used.
    EXPECT_EQ(Text(MailRoad().senderAddress), L"Renamed@noreply") << "a new road (a restart) takes the new name";
}

}  // namespace
