// The batch send of one database's mails over the fake plug-in: the journal of new mails, the
// budget, what goes to the retry cache and what leaves it, and the plug-in's own failures.
#include "dbserver/mailsender/mail_batch_send.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "foundation/paths/settings_light.h"
#include "platform/fs/new_files.h"
#include "platform/sync/system_time.h"

#include "tests/dbserver/mailsender/fake_mail_plugin.h"
#include "tests/dbserver/mailsender/sender_test_support.h"

namespace {

using namespace sendertest;
using Texts = std::vector<std::wstring>;

// Each test gets its own cache, event log, fake clock and road from the base fixture. The road
// outlives a single Send, so what one batch leaves on it (a failure streak, mails sent but not
// removed) is seen by the next batch of the same test.
class MailBatchSendTest : public SenderTest {
protected:
    // With no repeats inside a batch, a refused mail makes exactly one Send call and the clock
    // moves only where a test moves it. Tests about repeats set their own value later. The base
    // fixture is already built here, so the write goes to the private root.
    MailBatchSendTest() { SetSmtpDword(L"RetriesAfterFailure", 0); }

    // The vector is passed by reference because the batch writes the name of each new entry into
    // the caller's mails. Tests read mails[i].cacheKey after the call to find the entry in the
    // registry.
    void Send(std::vector<NotificationMail>& mails) {
        SendMailBatch(mails, kDb, settings_, L"server", L"user", L"secret", road_);
    }

    // A mail stored in the cache and loaded back, as the notification job meets it.
    NotificationMail CachedMail(const wchar_t* recipients, uint32_t retries) {
        // Storing spends one retry, so the mail starts with one more: CachedMail(r, 2) stores a
        // mail with 3 and the entry holds 2. The recipients also serve as the subject, which lets
        // a test recognise the mail in sendCalls.
        NotificationMail mail = Mail(recipients, recipients, retries + 1);
        MailCache::mvStore(kDb, mail);
        // The loaded copy is returned, not the local mail, because the batch must get the entry's
        // own name and retry count.
        for (NotificationMail& loaded : Cached())
            if (loaded.recipients == recipients) return loaded;
        // The ASSERT macros return without a value, which does not compile in a function that
        // returns a mail. This records the failure and carries on.
        ADD_FAILURE() << "not cached";
        return mail;
    }

    // Looks only at what Cached() loads, so an entry still in its retry wait counts as absent too.
    // The mails of these tests that are looked up here have no wait set and are due at once.
    static std::optional<NotificationMail> Entry(const wchar_t* recipients) {
        for (NotificationMail& mail : Cached())
            if (mail.recipients == recipients) return mail;
        return std::nullopt;
    }

    // The body files of the retry cache, of every database.
    static size_t BodyFiles() {
        SettingsLight settings;
        const std::filesystem::path folder =
            std::filesystem::path(platform::ToUtf8(settings.moGetLocation(3).GetString())) / "MailCache";
        // A directory_iterator on a folder that does not exist throws, and the folder may be
        // absent when no body has been written.
        if (!std::filesystem::exists(folder)) return 0;
        // Counts the direct children of the folder by walking to the end iterator, which is what
        // {} makes.
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
    }

    // A value of an entry of the test's database as the registry holds it.
    static std::optional<std::wstring> EntryString(const CString& entry, const wchar_t* value) {
        // The path runs from the product key through MailCache and the database name to the entry,
        // so the same entry name under another database is another key.
        const std::wstring path = std::wstring(kProductKeyPath) + L"\\MailCache\\" + kDb + L"\\" + Text(entry);
        BYTE data[512];
        DWORD size = sizeof data;
        // A missing value, one of another type and one longer than the 512 byte buffer all give
        // nullopt. On success size holds the bytes written, which the text is then cut from.
        if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return std::nullopt;
        return platform::RegStringText(data, size);
    }

    // Turns the fake clock's time, in steps of 100 ns since 1601, into whole seconds since 1970,
    // the form of "Last Run". A wall time of 116444736010000000 gives "1". Fractions of a second
    // are dropped, so times within one second compare equal.
    static std::wstring NowSeconds() {
        return std::to_wstring((static_cast<int64_t>(platform::CurrentClock().WallTime()) - 116444736000000000LL) /
                               10000000);
    }

    // Keeps the order of the calls, so a comparison checks the sequence as well as the set.
    static Texts Subjects(const std::vector<fakeplugin::FakeMail>& mails) {
        Texts out;
        for (const auto& mail : mails) out.push_back(mail.subject);
        return out;
    }

    MailSettings settings_;  // ReadTick: the fake clock's start
    fakeplugin::Script script_;
    MailRoad road_;
    // Built from references to script_ and road_, so it must stay declared after both: it is then
    // destroyed first, while they still exist.
    fakeplugin::ScopedFakePlugin fake_{script_, road_};
};

TEST_F(MailBatchSendTest, EachMailIsFilledWithItsOwnValuesOnOneMessageAndOneConnection) {
    SetDisplayName(L"Vault Product");
    // road_ was built with the fixture, before the display name was set. A fresh MailRoad takes
    // its address from the new name.
    road_.senderAddress = MailRoad().senderAddress;  // the thread's road is made at its start
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"First", 0, L"one\ntwo"),
                                           Mail(L"b@example.org;c@example.org", L"Second")};
    // The display name is read again for every mail.
    script_.onSend = [] { SetDisplayName(L"Renamed Product"); };
    Send(mails);

    ASSERT_EQ(script_.accepted.size(), 2u);
    const fakeplugin::FakeMail& first = script_.accepted[0];
    const fakeplugin::FakeMail& second = script_.accepted[1];
    // The space of the display name becomes an underscore in the address but stays in the sender
    // name.
    EXPECT_EQ(first.senderAddress, L"Vault_Product@noreply");
    EXPECT_EQ(first.senderName, L"Vault Product MailService");
    EXPECT_EQ(second.senderName, L"Renamed Product MailService");
    // The rename during the first Send changes only the name. The address is held by the road and
    // stays the same for the whole batch.
    EXPECT_EQ(second.senderAddress, L"Vault_Product@noreply");
    EXPECT_EQ(first.subject, L"First");
    EXPECT_EQ(first.body, L"one\ntwo");
    EXPECT_EQ(first.recipients, Texts{L"a@example.org"});
    // A list of recipients goes to the plug-in as one string with its semicolon, hence one entry
    // and not two.
    EXPECT_EQ(second.recipients, Texts{L"b@example.org;c@example.org"}) << "the first mail's recipients were cleared";
    EXPECT_EQ(script_.connects, 1);
    EXPECT_EQ(EventCount(), 0u);
}

TEST_F(MailBatchSendTest, EveryNewMailIsJournalledBeforeTheFirstSendAndASentOneLeavesNothingBehind) {
    NotificationMail cached = CachedMail(L"cached@example.org", 2);
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1", 0), Mail(L"b@example.org", L"2", 4), cached};
    std::vector<NotificationMail> atFirstSend;
    bool first = true;
    // The hook runs before the plug-in answers, so at the first call no mail has been sent and no
    // entry removed. Later calls must not overwrite that picture.
    script_.onSend = [&] {
        if (first) atFirstSend = Cached();
        first = false;
    };
    Send(mails);

    ASSERT_EQ(atFirstSend.size(), 3u) << "the new mails are in the cache before the first one goes out";
    for (const NotificationMail& entry : atFirstSend) {
        const auto sent = std::find_if(mails.begin(), mails.end(), [&](const NotificationMail& mail) {
            return mail.recipients == entry.recipients;
        });
        ASSERT_NE(sent, mails.end());
        EXPECT_EQ(entry.cacheKey, sent->cacheKey) << "the mail carries its entry's name";
        // Journalling differs from mvStore here: the entry of a new mail holds the full count, 4
        // for the second mail, and a retry is spent only by a failed try.
        EXPECT_EQ(entry.retries, sent->retries) << "no retry is used before the try";
        EXPECT_EQ(entry.subject, sent->subject);
        EXPECT_EQ(entry.body, sent->body);
    }
    EXPECT_EQ(script_.accepted.size(), 3u);
    EXPECT_TRUE(Cached().empty());
    EXPECT_EQ(BodyFiles(), 0u) << "no body file is left behind";
}

TEST_F(MailBatchSendTest, WhatATryLeavesOfANewMailIsAnEntryTimedByThatTryOrNothing) {
    enum class Setup { eSent, eRefused, eBudgetSpent, ePluginFails, eCacheUnwritable };
    struct Case {
        const char* what;
        Setup setup;
        uint32_t retries;
        bool kept;
        uint32_t retriesLeft;
        bool tried;
    };
    // For a mail that is not kept, retriesLeft and tried are not read. A refusal takes 3 retries
    // to 2, while a mail that was not tried keeps its 3, or its 0.
    const Case cases[] = {
        {"sent", Setup::eSent, 3, false, 0, true},
        {"refused with retries", Setup::eRefused, 3, true, 2, true},
        {"refused without retries", Setup::eRefused, 0, false, 0, true},
        {"not tried, the budget spent", Setup::eBudgetSpent, 0, true, 0, false},
        {"not tried, the budget spent, with retries", Setup::eBudgetSpent, 3, true, 3, false},
        {"not tried, the plug-in cannot be initialised", Setup::ePluginFails, 3, true, 3, false},
        {"sent although the cache cannot be written", Setup::eCacheUnwritable, 3, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned in place because the fake was built on a reference to script_. This also clears
        // the calls recorded by the case before.
        script_ = fakeplugin::Script{};
        script_.accept = [&](const fakeplugin::FakeMail&) { return c.setup != Setup::eRefused; };
        if (c.setup == Setup::ePluginFails) script_.init = HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
        clock_.Advance(60000);
        // The budget counts from ReadTick, so it has to be taken again after the clock moved.
        // Otherwise the minute just added would use up the 45 seconds.
        settings_.ReadTick = GetTickCount();
        settings_.AllowedNotificationsTime = c.setup == Setup::eBudgetSpent ? 0 : 45;
        // A budget of 0 seconds is not yet spent at the very tick it started. One millisecond
        // takes it over.
        if (c.setup == Setup::eBudgetSpent) clock_.Advance(1);
        // With every new file failing, the body cannot be written and the journal fails. The mail
        // is then sent from memory.
        if (c.setup == Setup::eCacheUnwritable)
            platform::SetNewFileFaultForTesting([](const std::string&) { return ENOSPC; });

        std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"Subject", c.retries, L"one\ntwo")};
        mails[0].retryWait = 5;
        Send(mails);
        // Lifted before the checks, since a failing ASSERT leaves the function and the fault would
        // stay on for later tests.
        platform::SetNewFileFaultForTesting(nullptr);

        EXPECT_EQ(script_.accepted.size(), c.setup == Setup::eSent || c.setup == Setup::eCacheUnwritable ? 1u : 0u);
        if (!c.kept) {
            EXPECT_TRUE(Cached().empty());
            EXPECT_EQ(BodyFiles(), 0u);
            continue;
        }
        if (c.tried) {
            EXPECT_EQ(EntryString(mails[0].cacheKey, L"Last Run"), NowSeconds()) << "the time of the try";
            EXPECT_TRUE(Cached().empty()) << "it waits its retry wait like any stored mail";
            // The wait is in minutes: 5 * 60 * 1000 ms is the retryWait of 5 set above, so the
            // entry has just become due and Cached() can load it.
            clock_.Advance(5 * 60 * 1000);
        } else {
            EXPECT_EQ(EntryString(mails[0].cacheKey, L"Last Run"), L"0") << "never tried: due at once, first";
        }
        std::vector<NotificationMail> entries = Cached();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].retries, c.retriesLeft);
        EXPECT_EQ(entries[0].retryWait, 5u);
        EXPECT_EQ(Text(entries[0].recipients), L"a@example.org");
        EXPECT_EQ(Text(entries[0].subject), L"Subject");
        EXPECT_EQ(Text(entries[0].body), L"one\ntwo");
        EXPECT_EQ(BodyFiles(), 1u);
        // The next case expects an empty cache or exactly one entry, so this one must go.
        MailCache::mvRemove(kDb, entries[0]);
    }
}

TEST_F(MailBatchSendTest, WhatEachOutcomeLeavesInTheRetryCache) {
    NotificationMail cachedSent = CachedMail(L"cached-sent@example.org", 2);
    NotificationMail cachedLast = CachedMail(L"cached-last@example.org", 0);
    NotificationMail cachedAgain = CachedMail(L"cached-again@example.org", 2);
    // "sent" occurs in new-sent and cached-sent only, so one new and one cached mail go out and
    // the other four are refused.
    script_.accept = [](const fakeplugin::FakeMail& mail) { return mail.recipients[0].find(L"sent") != std::wstring::npos; };
    std::vector<NotificationMail> mails = {Mail(L"new-sent@example.org", L"s1", 3),
                                           Mail(L"new-dropped@example.org", L"s2", 0),
                                           Mail(L"new-kept@example.org", L"s3", 3), cachedSent, cachedLast,
                                           cachedAgain};
    Send(mails);

    // One call per mail: a refusal does not stop the batch and, with RetriesAfterFailure at 0, is
    // not repeated within it.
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

TEST_F(MailBatchSendTest, OnceTheBudgetIsSpentTheRestStaysInTheCacheUntriedAndOneEventFollows) {
    settings_.AllowedNotificationsTime = 2;
    // Each send takes 1.5 s. The first mail starts at 0 ms and the second at 1500 ms, both within
    // 2000. The third would start at 3000 ms and is left, so a send that began in time may run
    // past the budget.
    script_.onSend = [this] { clock_.Advance(1500); };
    NotificationMail cached = CachedMail(L"d@example.org", 2);
    const std::optional<std::wstring> lastRun = EntryString(cached.cacheKey, L"Last Run");
    // Moves the time on from when the cached mail was stored, so a "Last Run" rewritten by the
    // batch would show as a different value.
    clock_.Advance(60000);
    settings_.ReadTick = GetTickCount();
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1"), Mail(L"b@example.org", L"2"),
                                           Mail(L"c@example.org", L"3", 4), cached};
    Send(mails);

    EXPECT_EQ(Subjects(script_.sendCalls), (Texts{L"1", L"2"})) << "nothing after the budget reaches the plug-in";
    ASSERT_TRUE(Entry(L"c@example.org"));
    EXPECT_EQ(Entry(L"c@example.org")->retries, 4u) << "a new mail keeps every retry for its tries to come";
    ASSERT_TRUE(Entry(L"d@example.org"));
    EXPECT_EQ(Entry(L"d@example.org")->retries, 2u) << "a cached mail that was not tried spends no retry";
    EXPECT_EQ(EntryString(cached.cacheKey, L"Last Run"), lastRun) << "nor is its time moved on";
    EXPECT_EQ(Events("Error"), Texts{L"Failed to send SMTP notifications. The time to process pending SMTP "
                                     L"notifications in MailCache has exceeded 2 seconds."});
}

TEST_F(MailBatchSendTest, ANewMailWithoutRetriesWhoseTurnComesAfterTheBudgetIsKeptWithNoneLeft) {
    settings_.AllowedNotificationsTime = 1;
    // 1001 ms against a budget of 1000 ms: spent before the first mail has its turn. ReadTick
    // still holds the start of the clock.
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
        // Entries of the case before would break the count of three at the end of the loop.
        for (const NotificationMail& mail : Cached()) MailCache::mvRemove(kDb, mail);
        NotificationMail cached = CachedMail(L"cached@example.org", 2);
        // All three are set in every case, so each case has exactly one failure. The rest of the
        // script carries over, which means sendCalls must stay empty across all cases.
        script_.create = c.create;
        script_.init = c.init;
        script_.noMessage = c.noMessage;
        std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1", 0), Mail(L"b@example.org", L"2", 5),
                                               cached};
        Send(mails);
        EXPECT_TRUE(script_.sendCalls.empty());
        ASSERT_TRUE(Entry(L"a@example.org"));
        EXPECT_EQ(Entry(L"a@example.org")->retries, 0u) << "kept for its one try";
        ASSERT_TRUE(Entry(L"b@example.org"));
        EXPECT_EQ(Entry(L"b@example.org")->retries, 5u) << "no try, no retry used";
        ASSERT_TRUE(Entry(L"cached@example.org"));
        EXPECT_EQ(Entry(L"cached@example.org")->retries, 2u) << "a cached mail keeps its entry as it was";
        EXPECT_EQ(Cached().size(), 3u) << "no mail is stored twice";
    }
    // The two failures of the plug-in itself are reported, each with its own text.
    const Texts errors = Events("Error");
    // Three cases but two errors: a plug-in that starts and then gives no message writes no error
    // event here.
    ASSERT_EQ(errors.size(), 2u);
    for (const std::wstring& text : errors)
        EXPECT_NE(text.find(L"The mail plug-in could not be initialised"), std::wstring::npos);
}

// A mail sent from memory (its journal failed) whose try fails, or that is not tried, cannot
// be kept either: it is reported as dropped, not left as a try to come.
TEST_F(MailBatchSendTest, MailsSentFromMemoryThatCannotBeKeptAreReportedAsDropped) {
    platform::SetNewFileFaultForTesting([](const std::string&) { return ENOSPC; });
    settings_.AllowedNotificationsTime = 1;
    script_.accept = [](const fakeplugin::FakeMail& mail) { return mail.subject != L"deferred"; };
    // The mails start at 0, 600 and 1200 ms against a budget of 1000 ms. The first is sent, the
    // second is refused and the third is not tried, which makes the two dropped mails counted
    // below.
    script_.onSend = [this] { clock_.Advance(600); };
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"sent", 3), Mail(L"b@example.org", L"deferred", 3),
                                           Mail(L"c@example.org", L"untried", 3)};
    Send(mails);
    platform::SetNewFileFaultForTesting(nullptr);
    EXPECT_EQ(Subjects(script_.accepted), Texts{L"sent"});
    EXPECT_TRUE(Cached().empty());
    // Counted rather than just searched for, because both mails must share one event and not get
    // one each.
    size_t dropped = 0;
    for (const std::wstring& text : Events("Error"))
        if (text.find(L"2 mails of database 'Vault_One' are dropped") != std::wstring::npos) ++dropped;
    EXPECT_EQ(dropped, 1u);
}

// A sent mail whose entry could not be removed is not sent again by a later batch of the
// road, which removes the entry in its place.
TEST_F(MailBatchSendTest, ASentMailWhoseEntryCouldNotBeRemovedIsNotSentAgain) {
    NotificationMail cached = CachedMail(L"a@example.org", 2);
    // Puts the road in the state left by a batch that sent the mail but could not remove its
    // entry. The key is the database, a backslash and the entry name, so equal entry names of two
    // databases stay apart.
    road_.sentUnremoved.insert(std::wstring(kDb) + L"\\" + Text(cached.cacheKey));
    std::vector<NotificationMail> mails = {cached};
    Send(mails);
    EXPECT_TRUE(script_.sendCalls.empty());
    EXPECT_TRUE(Cached().empty()) << "its entry goes";
    EXPECT_TRUE(road_.sentUnremoved.empty());

    NotificationMail stuck = Mail(L"b@example.org", L"stuck", 2);
    stuck.cacheKey = L"no\\such";  // a name the cache cannot address: its removal fails
    for (int batch = 0; batch < 3; ++batch) {
        // A fresh copy for each batch, as if loaded from the cache again. Only the road remembers
        // that the first batch sent it, and the two later batches skip it.
        std::vector<NotificationMail> again = {stuck};
        Send(again);
    }
    EXPECT_EQ(script_.accepted.size(), 1u) << "sent once";
}

// A backlog larger than one budget can send goes out over several cycles, the mails a cycle
// did not reach first: they keep their retries and their "Last Run", so a server that defers
// every mail once costs each mail one retry only, and none runs out of retries untried.
TEST_F(MailBatchSendTest, ABacklogLargerThanOneBudgetLosesNoneAndSpendsNoRetryUntried) {
    constexpr int kMails = 10;
    Texts order;
    for (int i = 0; i < kMails; ++i) {
        const std::wstring recipient = L"user" + std::to_wstring(i) + L"@example.org";
        CachedMail(recipient.c_str(), 1);  // one retry left, stored one second after the other
        order.push_back(recipient);
        // "Last Run" holds whole seconds, so the mails need a full second between them to have a
        // definite order.
        clock_.Advance(1000);
    }
    std::map<std::wstring, std::wstring> storedAt;
    for (const NotificationMail& mail : Cached()) storedAt[Text(mail.recipients)] = *EntryString(mail.cacheKey, L"Last Run");
    settings_.AllowedNotificationsTime = 1;
    // Tries start at 0, 300, 600 and 900 ms. The fifth would start at 1200 ms, past the 1000 ms
    // budget.
    script_.onSend = [this] { clock_.Advance(300); };  // four tries fill a budget
    std::set<std::wstring> deferredOnce;
    // insert reports true the first time a subject is seen, so the first try of each mail is
    // refused and the second accepted.
    script_.accept = [&](const fakeplugin::FakeMail& mail) { return !deferredOnce.insert(mail.subject).second; };

    // Ten mails with two tries each make 20 tries, at four a cycle five cycles. The limit of 20
    // ends the loop if entries stop leaving the cache.
    for (int cycle = 0; cycle < 20 && !Cached().empty(); ++cycle) {
        settings_.ReadTick = GetTickCount();
        std::vector<NotificationMail> batch;
        MailCache::mvLoadDue(kDb, batch, 100, SIZE_MAX);
        Send(batch);
        if (cycle == 0)
            for (const NotificationMail& mail : Cached()) {
                const std::wstring recipient = Text(mail.recipients);
                // deferredOnce holds subjects, but CachedMail made them equal to the recipients,
                // so the lookup works. A mail found there was tried and has rightly changed.
                if (deferredOnce.count(recipient)) continue;
                EXPECT_EQ(mail.retries, 1u) << "untried " << platform::ToUtf8(recipient);
                EXPECT_EQ(EntryString(mail.cacheKey, L"Last Run"), storedAt[recipient]);
            }
    }
    const Texts tried = Subjects(script_.sendCalls);
    // Fatal, because the next line builds a range of ten elements that must exist.
    ASSERT_GE(tried.size(), size_t(kMails));
    EXPECT_EQ(Texts(tried.begin(), tried.begin() + kMails), order) << "the untried ones first, oldest first";
    Texts delivered = Subjects(script_.accepted);
    // The order of the second tries does not matter, so both lists are sorted. Equality still
    // rules out a lost mail and one delivered twice.
    std::sort(delivered.begin(), delivered.end());
    Texts all = order;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(delivered, all) << "every mail delivered once";
    EXPECT_TRUE(Cached().empty());
}

// A plug-in that cannot start (no server set, say) is reported with its text once, however many
// cycles it fails in, and again after it has worked in between.
TEST_F(MailBatchSendTest, APluginThatCannotStartIsReportedOncePerStreakWithItsText) {
    // Each call brings a new mail and does not load the ones kept earlier. What links the cycles
    // is road_, which carries the failure streak.
    auto batch = [&] {
        std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1", 3)};
        Send(mails);
    };
    script_.init = HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
    for (int cycle = 0; cycle < 5; ++cycle) batch();
    ASSERT_EQ(Events("Error").size(), 1u);
    EXPECT_NE(Events("Error")[0].find(L"'Vault_One'"), std::wstring::npos);
    script_.init = S_OK;
    // A batch that works ends the streak, so the same failure after it is reported a second time.
    batch();
    script_.init = HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
    batch();
    EXPECT_EQ(Events("Error").size(), 2u);
}

// An SMTP server that cannot be reached holds the batch no longer than its budget: the budget
// is asked between the tries of a mail, and the mails after it wait untried.
TEST_F(MailBatchSendTest, AServerThatCannotBeReachedHoldsTheBatchOnlyUntilTheBudgetIsSpent) {
    // Five repeats are allowed, so it is the budget and not this count that ends the tries.
    SetSmtpDword(L"RetriesAfterFailure", 5);
    script_.connectFailures = -1;
    settings_.AllowedNotificationsTime = 0;  // spent by the first pause
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1", 3), Mail(L"b@example.org", L"2", 3),
                                           Mail(L"c@example.org", L"3", 3)};
    Send(mails);
    // The first Connect fails, the pause moves the clock past 0 seconds, and one more Connect
    // follows. The second and third mails do not reach the server.
    EXPECT_EQ(script_.connects, 2) << "the try after the pause finds the budget spent and is the last";
    EXPECT_EQ(Cached().size(), 3u);
}

// A stop request ends the tries of a mail and the batch at once; what was not tried waits.
TEST_F(MailBatchSendTest, AStopRequestEndsTheBatchBetweenTwoTries) {
    SetSmtpDword(L"RetriesAfterFailure", 5);
    script_.connectFailures = -1;
    bool stop = false;
    road_.stopRequested = [&stop] { return stop; };
    // Raised inside the first Connect, so the stop comes while a try is under way. One more
    // Connect follows, and neither the remaining repeats nor the second mail are used.
    script_.onConnect = [&stop] { stop = true; };
    std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1", 3), Mail(L"b@example.org", L"2", 3)};
    Send(mails);
    EXPECT_EQ(script_.connects, 2);
    EXPECT_EQ(Cached().size(), 2u);
}

// The stop's abort (from another thread, here from inside the plug-in's Send) makes the send
// under way no try: that mail and the ones after it keep their retries and "Last Run" as
// they were, the send is not retried, and nothing is reported as a failure.
TEST_F(MailBatchSendTest, ASendAbortedByTheStopIsNoTryAndEndsTheBatch) {
    SetSmtpDword(L"RetriesAfterFailure", 5);
    NotificationMail sent = CachedMail(L"sent@example.org", 2);
    NotificationMail after = CachedMail(L"after@example.org", 2);
    const std::optional<std::wstring> lastRun = EntryString(after.cacheKey, L"Last Run");
    std::vector<NotificationMail> mails = {sent, Mail(L"aborted@example.org", L"new", 3), after};
    script_.accept = [](const fakeplugin::FakeMail& mail) { return mail.recipients[0] == L"sent@example.org"; };
    script_.onSend = [this] {
        // The call is recorded before the hook runs, so a size of 2 means the second mail is in
        // its Send. That mail is also refused by the script, and without the abort it would be
        // repeated up to five times.
        if (script_.sendCalls.size() == 2) road_.abort->mvAbort();
    };
    Send(mails);

    EXPECT_EQ(script_.sendCalls.size(), 2u) << "no retry after the abort, and no later mail";
    EXPECT_FALSE(Entry(L"sent@example.org"));
    ASSERT_TRUE(Entry(L"aborted@example.org"));
    EXPECT_EQ(Entry(L"aborted@example.org")->retries, 3u);
    // A new mail's entry starts with "Last Run" at 0, and the aborted send must leave it so, which
    // keeps the mail first in line.
    EXPECT_EQ(EntryString(mails[1].cacheKey, L"Last Run"), L"0") << "never tried";
    ASSERT_TRUE(Entry(L"after@example.org"));
    EXPECT_EQ(Entry(L"after@example.org")->retries, 2u);
    EXPECT_EQ(EntryString(after.cacheKey, L"Last Run"), lastRun);
    EXPECT_EQ(EventCount(), 0u);
}

// A server that keeps refusing writes its texts once per streak, not at every mail and every
// cycle; a mail that goes through ends the streak.
TEST_F(MailBatchSendTest, RepeatedIdenticalFailuresAreReportedOncePerStreak) {
    SetSmtpDword(L"RetriesAfterFailure", 2);
    script_.accept = [](const fakeplugin::FakeMail&) { return false; };
    for (int cycle = 0; cycle < 3; ++cycle) {
        std::vector<NotificationMail> mails = {Mail(L"a@example.org", L"1", 3), Mail(L"b@example.org", L"2", 3)};
        Send(mails);
    }
    // Three cycles of two mails with two repeats each make 12 retry notices, of which the first of
    // each text is written. The six final failures likewise give one error.
    EXPECT_EQ(Events("Information"), (Texts{L"Failed to send mail\nRetrying : 2\n", L"Failed to send mail\nRetrying : 1\n"}));
    EXPECT_EQ(Events("Error").size(), 1u);
    // An empty accept takes every mail, so the next batch succeeds and ends the streak.
    script_.accept = nullptr;
    std::vector<NotificationMail> good = {Mail(L"c@example.org", L"3", 3)};
    Send(good);
    script_.accept = [](const fakeplugin::FakeMail&) { return false; };
    std::vector<NotificationMail> again = {Mail(L"d@example.org", L"4", 3)};
    Send(again);
    // The new streak writes its two retry texts and one error again: 2 + 2 notices and 1 + 1
    // errors.
    EXPECT_EQ(Events("Information").size(), 4u);
    EXPECT_EQ(Events("Error").size(), 2u);
}

}  // namespace
