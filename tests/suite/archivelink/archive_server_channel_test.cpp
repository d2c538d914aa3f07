#include "suite/archivelink/archive_server_channel.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <future>
#include <gtest/gtest.h>
#include <string>

#include "platform/com/bstr_t.h"
#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"
#include "tests/peers/archive_server/archive_server_peer.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/peers/archive_server/raw_loopback_peer.h"
#include "tests/support/temp_root.h"

namespace {

using testpeers::ArchiveServerPeer;
using testpeers::LinkExchange;

// The smart pointer takes over the reference that creation hands out. A failed creation is only
// recorded, and the caller then gets a null channel.
CComPtr<IArchiveServerChannel> NewChannel() {
    CComPtr<IArchiveServerChannel> channel;
    EXPECT_EQ(ArchiveServerChannelCreateInstance(CLSID_ArchiveServerChannel, IID_IArchiveServerChannel,
                                                 reinterpret_cast<void**>(&channel)),
              S_OK);
    return channel;
}

// GetErrorInfo takes the error object away from the calling thread, so the text can be read once
// per failure and on the thread that made the call. Without an error object the result is empty.
std::wstring ErrorText() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return L"";
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::wstring result = text ? text : L"";
    SysFreeString(text);
    info->Release();
    return result;
}

// Copies the content, so the array can be destroyed afterwards. The element count equals the byte
// count only for a one-dimensional array of bytes.
std::string Bytes(SAFEARRAY* array) {
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::string bytes(static_cast<const char*>(data), array->rgsabound[0].cElements);
    SafeArrayUnaccessData(array);
    return bytes;
}

// The caller owns the array and destroys it, also after passing it to ReturnResult.
SAFEARRAY* ArrayOf(const std::string& bytes) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    return array;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { peer_.AddExchange(exchange_); }
    HRESULT Connect(IArchiveServerChannel* channel) {
        return channel->Connect(_bstr_t(L"127.0.0.1"), static_cast<LONG>(peer_.Port()));
    }

    // Members are built in this order and destroyed in reverse, so the private root exists before
    // the peer starts and outlives it.
    testsupport::TempRoot root_;
    ArchiveServerPeer peer_;
    std::shared_ptr<LinkExchange> exchange_ = std::make_shared<LinkExchange>();
};

TEST_F(LinkTest, LogOnVaultListCommandAndReplyTravelAsTheProtocolSays) {
    auto channel = NewChannel();
    ASSERT_EQ(Connect(channel), S_OK);
    EXPECT_EQ(channel->IsConnected(), S_OK);
    ASSERT_EQ(channel->SetVaults(_bstr_t(L"0a1b2c3d-0000-0000-0000-000000000001\n")), S_OK);
    // The explicit length is needed because the bytes contain zeros; without it the string would
    // end after the first byte.
    exchange_->QueueCommand("first", std::string("\x01\x00\x00\x00\x07", 5));

    SAFEARRAY* command = nullptr;
    ASSERT_EQ(channel->GetCommand(&command), S_OK);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(Bytes(command), std::string("\x01\x00\x00\x00\x07", 5));
    SafeArrayDestroy(command);
    SAFEARRAY* reply = ArrayOf(std::string("\x00\x00\x00\x00reply", 9));
    EXPECT_EQ(channel->ReturnResult(reply), S_OK);
    SafeArrayDestroy(reply);

    // The peer records replies on its own side of the link, so the test waits for one before it
    // looks.
    ASSERT_TRUE(exchange_->WaitForReplies(1));
    EXPECT_EQ(exchange_->LogOns(), 1);
    EXPECT_EQ(exchange_->VaultLists(), std::vector<std::wstring>{L"0a1b2c3d-0000-0000-0000-000000000001\n"});
    ASSERT_EQ(exchange_->Replies().size(), 1u);
    EXPECT_EQ(exchange_->Replies()[0].name, "first");
    EXPECT_EQ(exchange_->Replies()[0].bytes, std::string("\x00\x00\x00\x00reply", 9));
    // The reply carries the id of the request that fetched its command.
    auto frames = peer_.Frames();
    // One frame each for Connect, SetVaults, GetCommand and ReturnResult, in that order, so
    // indexes 2 and 3 are the fetch and its reply. IsConnected adds no frame.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2].Operation(), 156);
    EXPECT_EQ(frames[3].Operation(), 157);
    EXPECT_EQ(frames[3].id, frames[2].id);
}

TEST_F(LinkTest, AnIdleLinkAnswersNoCommandAndStaysUsable) {
    auto channel = NewChannel();
    ASSERT_EQ(Connect(channel), S_OK);
    SAFEARRAY* command = nullptr;
    // An empty queue has a code of its own, which callers must tell apart from a broken link: here
    // the link stays up and the same channel fetches the next command.
    EXPECT_EQ(channel->GetCommand(&command), ARCHIVELINK_E_NO_COMMAND);
    EXPECT_EQ(command, nullptr);
    EXPECT_EQ(channel->IsConnected(), S_OK);
    exchange_->QueueCommand("later", "x");
    EXPECT_EQ(channel->GetCommand(&command), S_OK);
    SafeArrayDestroy(command);
}

TEST_F(LinkTest, ARefusedLogOnFailsWithTheServersStatusAndNamesTheServer) {
    // Set before Connect, because the log-on takes place inside that call.
    exchange_->SetLogOn(LinkExchange::LogOn::kRefuse);
    auto channel = NewChannel();
    EXPECT_EQ(Connect(channel), LinkExchange::kRefusedStatus);
    // Kept in a variable because reading the error text also clears it, and three checks need it.
    std::wstring text = ErrorText();
    EXPECT_NE(text.find(L"127.0.0.1"), std::wstring::npos) << text;
    EXPECT_NE(text.find(std::to_wstring(peer_.Port())), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"refused"), std::wstring::npos) << text;
    // S_FALSE is a success code, so FAILED would not notice a lost link; callers have to compare
    // with S_OK.
    EXPECT_EQ(channel->IsConnected(), S_FALSE);
}

// A dead link is a failure of every call, never "no command", so no caller polls it for ever.
TEST_F(LinkTest, ALinkTheServerClosesOrStallsFailsAndIsNoLongerConnected) {
    for (auto mode : {LinkExchange::Commands::kClose, LinkExchange::Commands::kStall}) {
        exchange_->SetCommands(mode);
        // The channel of the previous mode is dead by now, so each mode starts with a new one.
        auto channel = NewChannel();
        ASSERT_EQ(Connect(channel), S_OK);
        SAFEARRAY* command = nullptr;
        HRESULT hr = channel->GetCommand(&command);
        EXPECT_TRUE(FAILED(hr));
        EXPECT_NE(hr, ARCHIVELINK_E_NO_COMMAND);
        EXPECT_NE(ErrorText().find(L"127.0.0.1"), std::wstring::npos);
        EXPECT_EQ(channel->IsConnected(), S_FALSE);
        // A repeated call must not turn the dead link into an apparently idle one.
        EXPECT_NE(channel->GetCommand(&command), ARCHIVELINK_E_NO_COMMAND);
        EXPECT_TRUE(FAILED(channel->SetVaults(_bstr_t(L""))));
    }
}

// The owner's stop from another thread ends a command that the server drips at once, and the
// link takes no further call.
TEST_F(LinkTest, AnAbortFromAnotherThreadEndsADrippingCommandAndRefusesWhatFollows) {
    exchange_->SetCommands(LinkExchange::Commands::kDrip);
    auto channel = NewChannel();
    ASSERT_EQ(Connect(channel), S_OK);
    CComPtr<IArchiveServerChannelAbort> abort;
    ASSERT_EQ(channel->QueryInterface(IID_IArchiveServerChannelAbort, reinterpret_cast<void**>(&abort)), S_OK);
    auto stopper = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return abort->Abort();
    });
    SAFEARRAY* command = nullptr;
    EXPECT_EQ(channel->GetCommand(&command), E_ABORT);
    EXPECT_EQ(command, nullptr);
    EXPECT_EQ(stopper.get(), S_OK);
    EXPECT_NE(ErrorText().find(L"stopped"), std::wstring::npos);
    EXPECT_EQ(channel->IsConnected(), S_FALSE);
    EXPECT_EQ(Connect(channel), E_ABORT);
    EXPECT_EQ(peer_.Frames().size(), 2u);  // the log-on and the one command request
}

TEST_F(LinkTest, ServerThatGoesAwayIsSeenByIsConnected) {
    auto channel = NewChannel();
    ASSERT_EQ(Connect(channel), S_OK);
    peer_.GoAway();
    // The loss may take a moment to show, so this polls up to 100 times at 10 ms, about one
    // second, and stops at the first change.
    for (int i = 0; i < 100 && channel->IsConnected() == S_OK; ++i) usleep(10000);
    EXPECT_EQ(channel->IsConnected(), S_FALSE);
    EXPECT_TRUE(FAILED(Connect(channel)));
    ASSERT_TRUE(peer_.ComeBack());
    // The same channel object can log on again after a loss; no new one is needed.
    EXPECT_EQ(Connect(channel), S_OK);
}

TEST(LinkFailures, CallsWithoutALogOnOrACommandFail) {
    auto channel = NewChannel();
    SAFEARRAY* command = nullptr;
    HRESULT hr = channel->GetCommand(&command);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(hr, ARCHIVELINK_E_NO_COMMAND);
    EXPECT_EQ(channel->IsConnected(), S_FALSE);
    // The .invalid top-level domain is reserved and never resolves, so this fails at the name
    // lookup.
    EXPECT_TRUE(FAILED(channel->Connect(_bstr_t(L"no-such-host.invalid"), 3030)));
    EXPECT_NE(ErrorText().find(L"no-such-host.invalid"), std::wstring::npos);

    // Opening and closing a listener yields a port on which nothing listens any more. The number
    // is read before the close.
    testpeers::RawLoopbackPeer closed;
    const LONG port = closed.port();
    closed.CloseListener();
    EXPECT_TRUE(FAILED(channel->Connect(_bstr_t(L"127.0.0.1"), port)));
}

TEST(LinkFailures, ReturnWithoutAFetchedCommandIsUnexpected) {
    testsupport::TempRoot root;
    ArchiveServerPeer peer;
    peer.AddExchange(std::make_shared<LinkExchange>());
    auto channel = NewChannel();
    ASSERT_EQ(channel->Connect(_bstr_t(L"127.0.0.1"), peer.Port()), S_OK);
    SAFEARRAY* reply = ArrayOf("r");
    // The link is up, but no command has been fetched, so there is no request whose id the reply
    // could carry.
    EXPECT_EQ(channel->ReturnResult(reply), E_UNEXPECTED);
    SafeArrayDestroy(reply);
}

// A peer that answers a command request with garbage costs one failed call and no allocation
// of what it announces.
TEST(LinkFailures, GarbageAnswersFailTheCall) {
    struct Case {
        const char* what;
        std::string answer;  // after the log-on's status 0
    };
    // The last row announces 16 bytes (10 00 00 00, low byte first) and delivers 3. Its literal is
    // split before "abc" because those letters are hex digits and would be read as part of the
    // preceding escape.
    const Case cases[] = {
        {"a length over the cap", std::string("\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 8)},
        {"an unknown status", std::string("\x07\x00\x00\x00", 4)},
        {"a command cut short", std::string("\x00\x00\x00\x00\x10\x00\x00\x00" "abc", 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempRoot root;
        testpeers::RawLoopbackPeer raw;
        auto channel = NewChannel();
        // Connect blocks until the log-on is answered, and the answer comes from this thread, so
        // the call has to run on another one.
        auto connected = std::async(std::launch::async, [&] {
            return channel->Connect(_bstr_t(L"127.0.0.1"), raw.port());
        });
        ASSERT_GE(raw.Accept(), 0);
        // The log-on status and the answer to the later command request go out together, so the
        // bad answer is already on its way when GetCommand asks.
        ASSERT_TRUE(raw.Send(std::string("\x00\x00\x00\x00", 4) + c.answer));
        ASSERT_EQ(connected.get(), S_OK);
        if (std::string(c.what) == "a command cut short") {
            // The rest never comes: the peer closes.
            auto fetched = std::async(std::launch::async, [&] {
                SAFEARRAY* command = nullptr;
                return channel->GetCommand(&command);
            });
            // Gives the fetch time to read the partial command and wait for the rest, so that the
            // close interrupts a read in progress.
            usleep(100000);
            raw.Close();
            HRESULT hr = fetched.get();
            EXPECT_TRUE(FAILED(hr));
            EXPECT_NE(hr, ARCHIVELINK_E_NO_COMMAND);
            continue;
        }
        SAFEARRAY* command = nullptr;
        HRESULT hr = channel->GetCommand(&command);
        EXPECT_TRUE(FAILED(hr));
        EXPECT_NE(hr, ARCHIVELINK_E_NO_COMMAND);
        EXPECT_EQ(command, nullptr);
        // A malformed answer also ends the link, so the channel needs a new Connect before further
        // use.
        EXPECT_EQ(channel->IsConnected(), S_FALSE);
    }
}

}  // namespace
