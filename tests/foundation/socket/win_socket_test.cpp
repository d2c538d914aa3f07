/*
 * Exercises CWinSocket against a raw peer on the loopback interface, together with its exception
 * class, the address resolver and the registry settings for the send buffer. A typical test
 * connects client_ to server_, makes the peer send, stall, close or reset, and then checks the
 * error code, the Windows Sockets number and the chain of functions in the exception that Thrown
 * catches. Time-outs run either in real time or on a fake clock that a driver moves forward. The
 * settings tests store their registry values before they create the socket that is to obey them.
 */
#include "foundation/socket/win_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "foundation/errlog/err_log.h"
#include "foundation/socket/archive_server_settings.h"
#include "foundation/socket/resolve_address.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/clock.h"
#include "tests/peers/archive_server/raw_loopback_peer.h"
#include "tests/support/fake_clock_driver.h"
#include "tests/support/temp_root.h"
#include "tests/support/thrown.h"

using testsupport::Thrown;

namespace {

using RawServer = testpeers::RawLoopbackPeer;

// Owns a resolved address list for one scope and frees it at the end, so the list must outlive
// each mvCreate and mvConnect that is given it.
struct AddressList {
    PADDRINFOW list = nullptr;
    explicit AddressList(const std::wstring& port, const wchar_t* host = L"127.0.0.1") {
        EXPECT_EQ(ResolveAddress(host, port.c_str(), &list), 0);
    }
    ~AddressList() { FreeAddrInfoW(list); }
};

std::wstring Text(const CString& s) { return std::wstring(static_cast<LPCWSTR>(s)); }

class WinSocketTest : public ::testing::Test {
protected:
    // A client connected to `server_`, whose accepted end is server_.peer().
    void Connect() {
        // One thread is enough here: the kernel completes the connection on the listening socket,
        // so mvConnect can return before Accept is called.
        AddressList address(server_.Port());
        client_.mvCreate(address.list, true);
        client_.mvConnect(address.list, false);
        ASSERT_GE(server_.Accept(), 0);
    }
    // Runs after a failed assertion too, and after tests that never create client_, so
    // mvCloseQuietly has to cope with a socket that was not opened.
    void TearDown() override { client_.mvCloseQuietly(); }

    // Members are destroyed in reverse order, so the temporary root outlasts both the client and
    // the server.
    testsupport::TempRoot root_;
    RawServer server_;
    CWinSocket client_;
};

}  // namespace

TEST(WinSocketException, FullMessageNamesTheWindowsSocketsError) {
    struct Case {
        LONG error;
        const wchar_t* full;
    };
    // Error 0 adds nothing to the message, a number without a description stands alone, and the
    // others carry their text after a colon.
    const Case cases[] = {
        {0, L"Broken."},
        {10022, L"Broken. (Windows Sockets error #10022)"},
        {10054, L"Broken. (Windows Sockets error #10054: Connection reset by peer.)"},
        {10065, L"Broken. (Windows Sockets error #10065: No route to host.)"},
    };
    for (const Case& c : cases) {
        CWinSocketException error(L"Broken.", E_FAIL);
        error.mvSetWsaError(c.error);
        EXPECT_EQ(Text(error.moGetMessage()), c.full);
    }
}

TEST(WinSocketException, ErrorMessageIsCutToTheBufferAndChainPutsTheOutermostFirst) {
    CWinSocketException error(L"A longer message", E_FAIL, L"CWinSocket::miSend");
    error.mvSetWsaError(0);
    // Ten units hold nine characters and the terminator, so the text ends after the blank that
    // follows "longer".
    wchar_t buffer[10];
    ASSERT_TRUE(error.mbGetErrorMessage(buffer, 10));
    EXPECT_STREQ(buffer, L"A longer ");
    EXPECT_FALSE(error.mbGetErrorMessage(nullptr, 10));
    EXPECT_FALSE(error.mbGetErrorMessage(buffer, 0));
    // Each added function goes in front of the chain, so the function that raised the error stays
    // at the right end.
    error.mvAddFunction(L"CWinSocket::miWrite");
    error.mvAddFunction(L"CHeader::mvSendHeader");
    EXPECT_STREQ(error.mpoGetFunctions(), L"CHeader::mvSendHeader<-CWinSocket::miWrite<-CWinSocket::miSend");
}

TEST_F(WinSocketTest, RefusedConnectIsRaisedAndLogged) {
    AddressList address(server_.Port());
    // The address is resolved while the listener still exists; closing it afterwards leaves a
    // valid port on which nobody listens, and the connect is refused.
    server_.CloseListener();
    client_.mvCreate(address.list, true);
    auto error = Thrown<CWinSocketException>([&] { client_.mvConnect(address.list, true); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_CONNECT);
    EXPECT_EQ(error->miGetWsaError(), 10061);
    EXPECT_STREQ(error->mpoGetFunctions(), L"CWinSocket::mvConnect");
    const std::wstring full = L"Could not connect to 127.0.0.1. (Windows Sockets error #10061: Connection refused.)";
    EXPECT_EQ(Text(error->moGetMessage()), full);

    // The log record: the full message, the code and the chain as source.
    std::string log;
    {
        FILE* f = fopen(platform::ToUtf8(ModuleErrLog().moGetLogPath()).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) log.append(chunk, n);
        fclose(f);
    }
    // The log is compared as UTF-16LE bytes, and the source runs straight into the message with no
    // separator. This search accepts any position, while the check below looks at a fixed offset
    // from the start of the file.
    EXPECT_NE(log.find(platform::ToUtf16LE(std::wstring(L"CWinSocket::mvConnect") + full)), std::string::npos);
    EXPECT_EQ(log.substr(20, 4), std::string("\x1A\x04\x04\x80", 4));
}

TEST_F(WinSocketTest, NonBlockingSocketConnectsAndReportsRefusalFromTheSocketError) {
    AddressList address(server_.Port());
    CWinSocket other;
    other.mvCreate(address.list, false);
    // Thrown gives a null pointer when nothing was raised, so this expects the connect to succeed.
    // The same object is then closed and created again for the refused attempt.
    EXPECT_EQ(Thrown<CWinSocketException>([&] { other.mvConnect(address.list, false); }), nullptr);
    other.mvCloseQuietly();
    server_.CloseListener();
    other.mvCreate(address.list, false);
    auto error = Thrown<CWinSocketException>([&] { other.mvConnect(address.list, false); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->miGetWsaError(), 10061);
    other.mvCloseQuietly();
}

TEST_F(WinSocketTest, ConnectThatFindsTheAddressInUseTriesThreeThousandTimesMore) {
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    AddressList address(server_.Port());
    std::atomic<int> connects{0};
    // The hook sees each socket call: returning 0 lets the call go ahead, and another value makes
    // it fail with that error. Only connects are counted and failed.
    platform::SetSocketFaultForTesting([&](platform::SocketCall call, SOCKET) {
        if (call != platform::SocketCall::kConnect) return 0;
        ++connects;
        return WSAEADDRINUSE;
    });
    client_.mvCreate(address.list, true);
    std::unique_ptr<CWinSocketException> error;
    int pauses = 0;
    {
        testsupport::FakeClockDriver driver(clock, 100);
        error = Thrown<CWinSocketException>([&] { client_.mvConnect(address.list, false); });
        pauses = driver.advances();
    }
    // The hook refers to the local counter, so it is removed before the first ASSERT, which would
    // leave the test on failure with the hook still in place.
    platform::SetSocketFaultForTesting(nullptr);
    ASSERT_NE(error, nullptr);
    // The first attempt and 3000 repeats make 3001 connects, with one pause before each repeat and
    // none after the last.
    EXPECT_EQ(connects, 3001);
    EXPECT_EQ(pauses, 3000);
    EXPECT_EQ(error->miGetWsaError(), 10048);
    EXPECT_EQ(Text(error->moGetMessage()),
              L"Could not connect to 127.0.0.1. (Windows Sockets error #10048: Address already in use.)");
}

TEST_F(WinSocketTest, ReadOfAPeerThatClosesEarlyNamesTheGracefulClose) {
    Connect();
    ASSERT_EQ(::send(server_.peer(), "ab", 2, 0), 2);
    server_.Close();
    char buffer[4];
    // Four bytes are wanted but only two come before the end of the stream. A graceful close is no
    // socket error, so the number is 0 and the message has no Windows Sockets part.
    auto error = Thrown<CWinSocketException>([&] { client_.mvRead(buffer, 4, 5); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_CLOSED_BY_PEER);
    EXPECT_EQ(error->miGetWsaError(), 0);
    EXPECT_STREQ(error->mpoGetFunctions(), L"CWinSocket::mvRead");
    EXPECT_EQ(Text(error->moGetMessage()),
              L"Could not read more data from 127.0.0.1. The socket was closed gracefully on the other end.");
}

TEST_F(WinSocketTest, ReceiveTimesOut) {
    Connect();
    char buffer[4];
    auto error = Thrown<CWinSocketException>([&] { client_.mvRead(buffer, 4, 1); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_RECEIVE_TIMEOUT);
    EXPECT_EQ(error->miGetWsaError(), 10060);
    EXPECT_STREQ(error->mpoGetFunctions(), L"CWinSocket::mvRead<-CWinSocket::miReceive");
    EXPECT_EQ(Text(error->moGetMessage()),
              L"Timeout occurred while receiving data from 127.0.0.1. (Windows Sockets error #10060: Connection timed out.)");
}

TEST_F(WinSocketTest, SendToAPeerThatResetIsAnErrorNotASignal) {
    Connect();
    server_.Reset();
    std::string chunk(65536, 'x');
    std::unique_ptr<CWinSocketException> error;
    // The first writes may still fit into the kernel's buffer before the reset is noticed, so the
    // loop repeats until one fails. An unhandled SIGPIPE would end the whole test program here.
    for (int i = 0; i < 100 && !error; ++i) {
        error = Thrown<CWinSocketException>([&] { client_.miWrite(chunk.data(), static_cast<int>(chunk.size()), 5); });
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_SEND);
    EXPECT_EQ(error->miGetWsaError(), 10054);
    EXPECT_STREQ(error->mpoGetFunctions(), L"CWinSocket::miWrite<-CWinSocket::miSend");
}

TEST_F(WinSocketTest, SendToAPeerThatStopsReadingMeetsTheTimeOut) {
    Connect();
    // The fake clock is installed only after connecting. The driver then moves it on while miWrite
    // waits for buffer space that never comes, so the time-out passes on that clock.
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    std::string lots(64 * 1024 * 1024, 'x');  // more than the kernel buffers on both ends
    std::unique_ptr<CWinSocketException> error;
    {
        testsupport::FakeClockDriver driver(clock, 100);
        error = Thrown<CWinSocketException>([&] { client_.miWrite(lots.data(), static_cast<int>(lots.size()), 2); });
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_SEND_TIMEOUT);
    EXPECT_EQ(error->miGetWsaError(), 10060);
    EXPECT_EQ(Text(error->moGetMessage()),
              L"Timeout occurred while sending data to 127.0.0.1. (Windows Sockets error #10060: Connection timed out.)");
}

// One deadline covers the whole exchange: a peer that paces its bytes just under the time-out
// of each receive (or drains a write slowly) must not stretch it.
TEST_F(WinSocketTest, ReadFromADrippingPeerMeetsOneDeadlineForAllItsBytes) {
    Connect();
    // Twenty bytes at 300 ms apart take about six seconds, yet no single gap reaches the time-out.
    // Only a deadline shared by all receives can stop the read before the peer has sent
    // everything.
    testpeers::DrippingSender drip(server_.peer(), std::string(20, 'd'), std::chrono::milliseconds(300));
    char buffer[20];
    auto error = Thrown<CWinSocketException>([&] { client_.mvRead(buffer, 20, 1); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_RECEIVE_TIMEOUT);
    EXPECT_EQ(error->miGetWsaError(), 10060);
    EXPECT_STREQ(error->mpoGetFunctions(), L"CWinSocket::mvRead<-CWinSocket::miReceive");
    EXPECT_LT(drip.sent(), 20);
}

TEST_F(WinSocketTest, WriteToAPeerThatDrainsSlowlyMeetsOneDeadlineForAllItsBytes) {
    Connect();
    int small = 4096;
    ::setsockopt(server_.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char chunk[8192];
        // MSG_DONTWAIT keeps the thread from blocking, so it notices the flag soon after it is
        // set. At most 8192 bytes leave every 50 ms, so 64 MB would need 8192 rounds, close to
        // seven minutes.
        while (!done) {
            if (::recv(server_.peer(), chunk, sizeof(chunk), MSG_DONTWAIT) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::string lots(64 * 1024 * 1024, 'x');
    auto error = Thrown<CWinSocketException>([&] { client_.miWrite(lots.data(), static_cast<int>(lots.size()), 1); });
    // The thread is stopped and joined before any ASSERT can return, because destroying a joinable
    // std::thread terminates the program.
    done = true;
    drain.join();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_SEND_TIMEOUT);
    EXPECT_EQ(error->miGetWsaError(), 10060);
}

TEST_F(WinSocketTest, AbortFromAnotherThreadEndsAWaitWithoutLimitAndRefusesWhatFollows) {
    Connect();
    std::thread stopper([&] {
        // The pause lets the main thread settle into mvRead, whose time-out of -1 means no limit.
        // Should the abort come first, the read is refused with the same error.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        client_.mvAbort();
    });
    char buffer[4];
    auto error = Thrown<CWinSocketException>([&] { client_.mvRead(buffer, 4, -1); });
    stopper.join();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->mhGetError(), WINSOCK_E_RECEIVE);
    EXPECT_EQ(error->miGetWsaError(), 10004);
    EXPECT_TRUE(client_.mbIsAborted());

    // Data that arrives later does not revive the object, and neither sends nor connects go.
    ASSERT_EQ(::send(server_.peer(), "abcd", 4, MSG_NOSIGNAL), 4);
    struct Case {
        std::function<void()> call;
        HRESULT code;
    };
    AddressList address(server_.Port());
    const Case cases[] = {
        {[&] { client_.mvRead(buffer, 4, 5); }, WINSOCK_E_RECEIVE},
        {[&] { client_.miWrite("x", 1, 5); }, WINSOCK_E_SEND},
        {[&] { client_.mvConnect(address.list, false); }, WINSOCK_E_CONNECT},
    };
    for (const Case& c : cases) {
        auto refused = Thrown<CWinSocketException>(c.call);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->mhGetError(), c.code);
        EXPECT_EQ(refused->miGetWsaError(), 10004);
    }
}

TEST_F(WinSocketTest, ThreadDeadlineScopeCutsLongerTimeOutsAndEnds) {
    Connect();
    char buffer[4];
    {
        // The scope counts in a smaller unit than the read: its 300 runs out well before the 60
        // given to mvRead.
        CSocketDeadlineScope scope(300);
        auto error = Thrown<CWinSocketException>([&] { client_.mvRead(buffer, 4, 60); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->mhGetError(), WINSOCK_E_RECEIVE_TIMEOUT);
        EXPECT_TRUE(CSocketDeadlineScope::mbExpired());
    }
    // With the scope gone nothing counts as expired, and the same socket reads normally again.
    // Unlike an abort, a passed deadline leaves the connection usable.
    EXPECT_FALSE(CSocketDeadlineScope::mbExpired());
    ASSERT_EQ(::send(server_.peer(), "abcd", 4, MSG_NOSIGNAL), 4);
    client_.mvRead(buffer, 4, 5);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(WinSocketTest, SocketsSendWithoutTheTcpSendDelay) {
    Connect();
    int noDelay = 0;
    int length = sizeof(noDelay);
    ASSERT_EQ(winsock::getsockopt(client_.moGetHandle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay),
                                  &length),
              0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(WinSocketTest, DataAvailabilityPeeksWithoutConsuming) {
    Connect();
    EXPECT_EQ(client_.mhIsDataAvailable(0), S_FALSE);
    ASSERT_EQ(::send(server_.peer(), "z", 1, 0), 1);
    EXPECT_EQ(client_.mhIsDataAvailable(5), S_OK);
    char byte = 0;
    // The byte has to be read before the close is tested, since data still waiting would be
    // reported ahead of the end of the stream.
    client_.mvRead(&byte, 1, 5);
    EXPECT_EQ(byte, 'z');
    server_.Close();
    EXPECT_EQ(client_.mhIsDataAvailable(5), WINSOCK_E_CLOSED_BY_PEER);
}

TEST(ResolveAddress, HeadOfTheListIsTheLastAddressTheResolverGave) {
    // The nodes a, b, c are relinked in place to c, b, a. The old head must end with a null link,
    // or walking the list would never stop.
    ADDRINFOW c{}, b{}, a{};
    a.ai_next = &b;
    b.ai_next = &c;
    PADDRINFOW list = &a;
    ReverseAddressList(&list);
    EXPECT_EQ(list, &c);
    EXPECT_EQ(c.ai_next, &b);
    EXPECT_EQ(b.ai_next, &a);
    EXPECT_EQ(a.ai_next, nullptr);
    PADDRINFOW none = nullptr;
    EXPECT_EQ(ResolveAddress(L"", L"80", &none), WSAHOST_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
}

namespace {

// Returns void because the ASSERT macros need a function without a result; a failure leaves only
// this helper, not the calling test.
void SetArchiveServerValue(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kArchiveServerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)), ERROR_SUCCESS);
    RegCloseKey(key);
}

int SendBufferOf(SOCKET s) {
    int size = 0;
    int length = sizeof(size);
    winsock::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length);
    return size;
}

}  // namespace

TEST(ArchiveServerSettings, BufferSizeIsTwoToTheMultiplier) {
    testsupport::TempRoot root;
    // With no value stored the size is 2 to the power 20.
    EXPECT_EQ(GetSocketBufferSize(), 1048576);
    // Multipliers above 30 are held at 30, since 2 to the power 31 does not fit in an int. The
    // size follows each newly stored value within one run.
    const std::pair<DWORD, int> cases[] = {{16, 65536}, {0, 1}, {30, 1 << 30}, {31, 1 << 30}, {0xFFFFFFFF, 1 << 30}};
    for (auto [multiplier, size] : cases) {
        SetArchiveServerValue(L"BufferSizeMultiplier", multiplier);
        EXPECT_EQ(GetSocketBufferSize(), size) << multiplier;
    }
}

TEST(ArchiveServerSettings, SocketsKeepTheSystemSendBufferWhenAdjustingIsOff) {
    testsupport::TempRoot root;
    SetArchiveServerValue(L"AdjustBufSize", 0);
    // A multiplier is stored as well, so that a socket which wrongly applied it could differ from
    // the untouched one created below.
    SetArchiveServerValue(L"BufferSizeMultiplier", 16);
    AddressList address(L"1");
    CWinSocket socket;
    socket.mvCreate(address.list, true);
    SOCKET plain = winsock::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(SendBufferOf(socket.moGetHandle()), SendBufferOf(plain));
    closesocket(plain);
    socket.mvCloseQuietly();
    // Read once: a change now has no effect until the program starts again.
    SetArchiveServerValue(L"AdjustBufSize", 1);
    EXPECT_FALSE(AdjustSendBufferSize());
}

TEST(ArchiveServerSettings, SocketsGetTheConfiguredSendBuffer) {
    testsupport::TempRoot root;
    SetArchiveServerValue(L"BufferSizeMultiplier", 16);
    // The port serves only to build an address list for mvCreate; nothing connects to it.
    AddressList address(L"1");
    CWinSocket socket;
    socket.mvCreate(address.list, true);
    SOCKET plain = winsock::socket(AF_INET, SOCK_STREAM, 0);
    int want = 65536;
    // The reference socket asks for the same 65536 bytes, 2 to the power 16, because the size read
    // back may differ from the size requested. AdjustBufSize is not stored here, so adjusting has
    // to be on by default.
    winsock::setsockopt(plain, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&want), sizeof(want));
    EXPECT_EQ(SendBufferOf(socket.moGetHandle()), SendBufferOf(plain));  // as the kernel rounds it
    closesocket(plain);
    socket.mvCloseQuietly();
}
