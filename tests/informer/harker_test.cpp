// The notification informer against a loopback archive server: the bytes of each exchange,
// the answer Advise returns, the tries and what they leave in the binary application log.
#include "informer/c_harker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/errlog/err_log.h"
#include "foundation/registry/product.h"
#include "platform/registry/registry_api.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/core/utf16.h"
#include "tests/peers/archive_server/notification_exchange.h"
#include "tests/support/err_log_records.h"
#include "tests/support/temp_root.h"

namespace {

using testpeers::NotificationExchange;
using testpeers::NotificationServer;

// Advise returns this when its last try could not connect; the refused-connection test expects it
// with the step log both off and on.
constexpr HRESULT kConnectFailed = static_cast<HRESULT>(0x8004041A);

// Gives each test a COM apartment, a temporary root and a reader for the new log entries. The
// strings handed to Advise stay allocated until the destructor, so no test has to free them,
// whatever way it ends.
class HarkerTest : public ::testing::Test {
protected:
    HarkerTest() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~HarkerTest() override {
        for (BSTR text : strings_) SysFreeString(text);
        CoUninitialize();
    }

    // Writes the delivery settings that CHarker reads; the wait times are in seconds. The
    // assertion sits in a lambda, so a failed write marks the test as failed but only leaves that
    // lambda: the remaining values are still written and the test runs on.
    void Settings(DWORD logNotifInfo, DWORD maxRetryCount, DWORD recieveWaitTime = 5) {
        std::wstring path = std::wstring(kProductKeyPath) + L"\\MailService";
        auto put = [&](const wchar_t* name, DWORD value) {
            ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, REG_DWORD, &value, sizeof(value)),
                      ERROR_SUCCESS);
        };
        put(L"LogNotifInfo", logNotifInfo);
        put(L"MaxRetryCount", maxRetryCount);
        put(L"SendWaitTime", 5);
        put(L"RecieveWaitTime", recieveWaitTime);
    }

    // Builds both structures on the stack around strings that the fixture owns. The defaults serve
    // the tests that look at results, tries or log entries rather than at the record's contents.
    HRESULT Advise(CHarker* harker, const wchar_t* server, LONG port, const std::wstring& vault = L"Vault",
                   NotifType type = eNewMail, LONG p1 = 0, LONG p2 = 0) {
        ServerInfo info{Keep(server), port};
        NotifInfo notification{Keep(vault.c_str()), type, p1, p2};
        return harker->Advise(&info, &notification);
    }
    // Returns the pointer by value, so it stays good when strings_ grows and moves its elements.
    BSTR Keep(const wchar_t* text) { return strings_.emplace_back(SysAllocString(text)); }

    // The entries written since the last call. The log's path is fixed at its first use, so
    // every case of a test shares the test's one root and log.
    std::vector<testsupport::ErrLogEntry> Log() {
        // Reads the whole log each time and skips the entries already handed out: with seen_ at 6
        // and 10 entries in the log, the last 4 come back and seen_ becomes 10. The min keeps the
        // start within the list if the log holds fewer entries than before.
        auto all = testsupport::ReadErrLog(platform::ToUtf8(ModuleErrLog().moGetLogPath()));
        std::vector<testsupport::ErrLogEntry> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Keeps the log's order, so a test can index the result by the order in which the calls
    // failed.
    static std::vector<testsupport::ErrLogEntry> Errors(const std::vector<testsupport::ErrLogEntry>& log) {
        std::vector<testsupport::ErrLogEntry> errors;
        for (const auto& e : log)
            if (e.kind == kErrLogKindError) errors.push_back(e);
        return errors;
    }
    static size_t Count(const std::vector<testsupport::ErrLogEntry>& log, const std::wstring& prefix) {
        size_t n = 0;
        // A search from position 0 backwards can match only at the start, so this adds 1 for a
        // text that begins with the prefix and 0 for one that merely contains it.
        for (const auto& e : log) n += e.text.rfind(prefix, 0) == 0;
        return n;
    }

    // Declared first, so the root exists before the constructor's body runs and goes away last,
    // after the strings are freed and COM is closed.
    testsupport::TempRoot root_;
    std::vector<BSTR> strings_;
    size_t seen_ = 0;
};

// Holds the reference a new CHarker starts with and gives it back through Release. The tests with
// a server declare it after that server, so the client goes first and the server is still there
// while it does.
struct Made {
    CHarker* p;
    explicit Made() : p(new CHarker) {}
    ~Made() { p->Release(); }
};

TEST_F(HarkerTest, OneNotificationIsAHeaderFrameThenTheRecordAndTheReplyStatusIsTheResult) {
    NotificationServer peer;
    // An answer is the status sent after the header frame, then the one sent after the record.
    // Here the header is accepted with 0 and the 17 must come back from Advise unchanged.
    peer.exchange->Script({{0, 17}});
    Made harker;
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", peer.Port(), L"V", eDocumentChanged, 7, 9), 17);

    auto exchanges = peer.exchange->Exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    const std::string& frame = exchanges[0].frame;
    // 16 bytes of id, 4 of marker, 4 of length and a body of 101 bytes make 125.
    ASSERT_EQ(frame.size(), 125u);
    EXPECT_EQ(frame.substr(16, 8), std::string("\xFF\xFF\xFF\xFF\x65\x00\x00\x00", 8));  // marker, length 101
    EXPECT_EQ(frame.substr(24, 4), std::string("\x02\x00\x00\x00", 4));                 // version
    EXPECT_EQ(frame.substr(28, 16), frame.substr(0, 16));                               // one id in both places
    // The body starts at byte 24 and the operation is 20 bytes into it, hence 44; 0x73 is 115.
    EXPECT_EQ(frame.substr(44, 8), std::string("\x73\x00\x00\x00\x02\x00\x00\x00", 8));  // operation 115, flags 2
    const std::string& record = exchanges[0].record;
    ASSERT_EQ(record.size(), 536u);
    // The vault name starts at byte 4 in UTF-16, so the V takes two bytes and zeros follow it.
    EXPECT_EQ(record.substr(0, 8), std::string("\x00\x00\x00\x00V\x00\x00\x00", 8));
    // The last 16 bytes hold the notification type as 3, then the two parameters 7 and 9, then
    // four zero bytes.
    EXPECT_EQ(record.substr(520, 16),
              std::string("\x03\x00\x00\x00\x07\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00", 16));
    EXPECT_EQ(Log().size(), 0u);  // no step lines without LogNotifInfo
}

TEST_F(HarkerTest, AVaultNameIsCutTo257UnitsWithoutATerminator) {
    NotificationServer peer;
    Made harker;
    // The name has 300 units and only the last is a z, so a record that kept the wrong end of it
    // would show.
    std::wstring vault(299, L'a');
    vault += L'z';
    ASSERT_EQ(Advise(harker.p, L"127.0.0.1", peer.Port(), vault), 0);
    auto notifications = peer.exchange->Notifications();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].vault, std::u16string(257, u'a'));
    // The name fills 257 units of 2 bytes from byte 4, which ends at 518. The two bytes up to the
    // type at 520 must stay zero and take no 258th unit.
    EXPECT_EQ(notifications[0].record.substr(518, 2), std::string("\x00\x00", 2));
}

TEST_F(HarkerTest, FailedTriesAndWhatTheyLog) {
    struct Case {
        const char* what;
        DWORD logNotifInfo, maxRetryCount;
        NotificationExchange::Answer answer;
        // Serves both as the number of answers scripted and as the number of exchanges expected,
        // since each try uses up one answer.
        size_t exchanges;
        HRESULT result;
        const wchar_t* errorText;  // null: no error entry
        const wchar_t* errorSource;
    };
    // A negative status is tried again whether it answers the header or the record, but only the
    // refused header leaves an error entry. The third row sets a count of 2 with the step log off
    // and still gets 5 tries.
    const Case cases[] = {
        {"negative reply status", 1, 3, {0, -5}, 3, -5, nullptr, nullptr},
        {"negative header status", 1, 2, {-7, 0}, 2, -7, L"Server did not accept operation.", L"CHarker::Advise"},
        {"retries are read only with the step log on", 0, 2, {-7, 0}, 5, -7, L"Server did not accept operation.",
         L"CHarker::Advise"},
        {"a count of 0 still tries once and reports", 1, 0, {0, -5}, 1, -5, nullptr, nullptr},
        {"closed at the record", 1, 2, {0, 0, NotificationExchange::Then::kCloseAtRecord}, 2,
         static_cast<HRESULT>(0x800404CC), L"", L"CHarker::Advise<-NotificationConnection::mhRecv<-CWinSocket::mvRead"},
        {"garbage reply", 1, 1, {0, 0, NotificationExchange::Then::kGarbageReply}, 1, static_cast<HRESULT>(0x800404CC),
         L"", L"CHarker::Advise<-NotificationConnection::mhRecv<-CWinSocket::mvRead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings(c.logNotifInfo, c.maxRetryCount);
        // Each case has its own server and its own CHarker, so no kept connection passes from one
        // case to the next. Only the log is shared, and Log returns just the new entries.
        NotificationServer peer;
        peer.exchange->Script(std::vector<NotificationExchange::Answer>(c.exchanges, c.answer));
        Made harker;
        EXPECT_EQ(Advise(harker.p, L"127.0.0.1", peer.Port()), c.result);
        EXPECT_EQ(peer.exchange->Exchanges().size(), c.exchanges);
        auto log = Log();
        auto errors = Errors(log);
        if (!c.errorText) {
            EXPECT_EQ(errors.size(), 0u);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].hr, static_cast<uint32_t>(c.result));
            EXPECT_EQ(errors[0].text.rfind(c.errorText, 0), 0u) << platform::ToUtf8(errors[0].text);
            // The source names the outermost method first and the one where the error arose last.
            EXPECT_EQ(errors[0].source, c.errorSource);
        }
        EXPECT_EQ(Count(log, L"Server= 127.0.0.1 : Try="), c.logNotifInfo ? c.exchanges : 0u);
    }
}

TEST_F(HarkerTest, ARefusedConnectionCostsEachTryAndTheLastOneIsReported) {
    uint16_t port;
    {
        // The server lives only for this block: it picks a port, and once it is destroyed nothing
        // listens there, so connecting is refused.
        NotificationServer closed;
        port = closed.Port();
    }
    {
        Settings(0, 2);  // the retry count is not read with the step log off: 5 tries
        Made harker;
        EXPECT_EQ(Advise(harker.p, L"127.0.0.1", port), kConnectFailed);
        auto log = Log();
        // Five tries leave one entry each from the socket layer, and Advise adds a sixth for the
        // delivery as a whole.
        EXPECT_EQ(log.size(), 6u);
        for (size_t i = 0; i + 1 < log.size(); ++i) EXPECT_EQ(log[i].source, L"CWinSocket::mvConnect");
        EXPECT_EQ(log.back().source, L"CHarker::Advise<-CWinSocket::mvConnect");
    }
    Settings(1, 2);
    Made harker;
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", port), kConnectFailed);
    // The first half's entries were already taken by its own call of Log, so the counts below
    // cover only these two tries.
    auto log = Log();
    EXPECT_EQ(Count(log, L"Server= 127.0.0.1 : Try=1 :: WaitTime=5, NumTrials=2"), 1u);
    EXPECT_EQ(Count(log, L"Server= 127.0.0.1 : Try=2 :: WaitTime=5, NumTrials=2"), 1u);
    EXPECT_EQ(Count(log, L"Connecting= "), 2u);
    EXPECT_EQ(Count(log, L"CWinSocketException @ "), 2u);
    auto errors = Errors(log);
    // One error for each of the two tries, then the final one from Advise at index 2.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[2].source, L"CHarker::Advise<-CWinSocket::mvConnect");
    EXPECT_EQ(errors[2].text, L"Could not connect to 127.0.0.1. (Windows Sockets error #10061: Connection refused.)");
}

TEST_F(HarkerTest, OneSocketPerServerNameKeptAcrossCallsAndConnectedAgainAfterAClose) {
    NotificationServer peer;
    NotificationServer other;
    Settings(1, 2);
    // The first two calls use one answer each. The third call uses both others: its first try
    // meets the close and its second gets the 3, which is why the settings allow two tries.
    peer.exchange->Script({{0, 0}, {0, 0}, {0, 0, NotificationExchange::Then::kCloseAtFrame}, {0, 3}});
    Made harker;
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", peer.Port()), 0);
    // The name alone finds the socket: the other port is never connected.
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", other.Port()), 0);
    EXPECT_EQ(other.peer.Connections(), 0);
    EXPECT_EQ(peer.peer.Connections(), 1);
    // The peer closes: that try fails, the next one connects again.
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", peer.Port()), 3);
    EXPECT_EQ(peer.peer.Connections(), 2);
    // Four frames were sent, but the one closed at the frame never got as far as its record, so
    // three notifications remain.
    EXPECT_EQ(peer.exchange->Notifications().size(), 3u);
}

TEST_F(HarkerTest, AStalledServerCostsTheReplyTimeOut) {
    // One try with a reply wait of 1 second keeps the test short.
    Settings(1, 1, 1);
    NotificationServer peer;
    peer.exchange->Script({{0, 0, NotificationExchange::Then::kStallAtFrame}});
    Made harker;
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", peer.Port()), static_cast<HRESULT>(0x8004041D));
}

// Five tries of 60 s each would hold the caller five minutes; its call limit ends the
// delivery, tries and all, at the limit with the time-out of the exchange under way.
TEST_F(HarkerTest, TheCallersLimitEndsAStalledDeliveryWithAllItsTries) {
    Settings(1, 5, 60);
    NotificationServer peer;
    // Every one of the five tries would find a stalling answer, so a single recorded exchange
    // shows that the limit stopped the later tries, not that the script ran out.
    peer.exchange->Script(std::vector<NotificationExchange::Answer>(
        5, NotificationExchange::Answer{0, 0, NotificationExchange::Then::kStallAtFrame}));
    Made harker;
    CComPtr<IHarkerCallLimit> limit;
    ASSERT_EQ(harker.p->QueryInterface(IID_IHarkerCallLimit, reinterpret_cast<void**>(&limit)), S_OK);
    limit->SetCallLimit(300);
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", peer.Port()), static_cast<HRESULT>(0x8004041D));
    EXPECT_EQ(peer.exchange->Exchanges().size(), 1u);
    auto errors = Errors(Log());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source, L"CHarker::Advise<-CWinSocket::mvRead<-CWinSocket::miReceive");

    // The limit is the object's for every later call; a server that answers is not affected.
    NotificationServer answering;
    // Only this server answers 4. The name is the same as before but the port is new, so the
    // result also shows that the socket of the timed-out exchange was not used again for that
    // name.
    answering.exchange->Script({{0, 4}});
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", answering.Port()), 4);
}

TEST_F(HarkerTest, NamesAndPortsThatCannotBeReached) {
    Settings(1, 1);
    Made harker;
    EXPECT_EQ(Advise(harker.p, L"", 4000), E_INVALIDARG);
    EXPECT_EQ(Advise(harker.p, L"no-such-host.invalid", 4000), E_INVALIDARG);
    // Ports are 16 bits wide and end at 65535, so this one must be refused and not cut down to
    // 4464.
    EXPECT_EQ(Advise(harker.p, L"127.0.0.1", 70000), E_INVALIDARG);
    EXPECT_EQ(Advise(harker.p, L"127.0.0.2", 0), E_INVALIDARG);
    ServerInfo nullName{nullptr, 4000};
    NotifInfo nullVault{nullptr, eNewMail, 0, 0};
    EXPECT_EQ(harker.p->Advise(&nullName, &nullVault), E_INVALIDARG);
    EXPECT_EQ(harker.p->Advise(nullptr, &nullVault), E_POINTER);
    auto errors = Errors(Log());
    // The five calls that return E_INVALIDARG leave one entry each; the null server structure
    // returns E_POINTER and leaves none.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0].text.rfind(L"Could not get IP-address of archive server.", 0), 0u);
    EXPECT_EQ(errors[2].text, L"Archive server port 70000 is out of range.");
}

}  // namespace
