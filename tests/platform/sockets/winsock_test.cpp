/*
 * Drives the Winsock-style calls over real TCP sockets on the loopback interface and checks both
 * their results and the number WSAGetLastError gives. Listener holds a listening socket on a port
 * the system picks; FreePort turns it into an address that refuses connections, and ConnectedPair
 * into two connected ends that the calling test must close. An error number is read straight after
 * the call that failed, since a later call may replace it. The fault hook and the interval timer
 * act on the whole process, so the tests that set them switch them off again.
 */
#include "platform/sockets/winsock.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>
#include <thread>

namespace {

struct Listener {
    SOCKET s = INVALID_SOCKET;
    sockaddr_in address{};

    // The port in address starts as zero, which lets bind pick a free one. getsockname then writes
    // the chosen port back into address, and name() and FreePort depend on that.
    Listener() {
        s = winsock::socket(AF_INET, SOCK_STREAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(winsock::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(winsock::listen(s, 8), 0);
        int length = sizeof(address);
        EXPECT_EQ(winsock::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    }
    ~Listener() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    const sockaddr* name() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// A loopback port with nothing listening on it: bound, then released.
sockaddr_in FreePort() {
    Listener l;
    // Taken before l is destroyed at the end of the function, with the port that getsockname
    // filled in.
    sockaddr_in address = l.address;
    return address;
}

// One thread can do both ends because the connection completes in the listen backlog before accept
// is called. The sockets go out through pointers since ASSERT macros need a function that returns
// void. Closing the listener at the end does not touch the accepted connection.
void ConnectedPair(SOCKET* client, SOCKET* server) {
    Listener l;
    *client = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(winsock::connect(*client, l.name(), sizeof(l.address)), 0);
    *server = winsock::accept(l.s, nullptr, nullptr);
    ASSERT_NE(*server, INVALID_SOCKET);
}

}  // namespace

TEST(Winsock, StartupCountsAndAnswersVersionTwoTwo) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    // A refused version must not add to the start-up count: one cleanup balances the first call,
    // and the second cleanup finds nothing left to undo.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Winsock, RefusedConnectGivesConnectionRefused) {
    sockaddr_in address = FreePort();
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(winsock::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    EXPECT_EQ(closesocket(s), 0);
}

TEST(Winsock, NonBlockingConnectWouldBlockAndReportsItsErrorInWindowsNumbers) {
    sockaddr_in address = FreePort();
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ULONG on = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    int result = winsock::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ASSERT_EQ(result, SOCKET_ERROR);
    // Loopback can refuse inside connect itself. Then no connect is pending, and there is nothing
    // for the poll below to wait for.
    if (WSAGetLastError() == WSAECONNREFUSED) GTEST_SKIP() << "loopback refused at once";
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WSAPOLLFD entry{s, POLLWRNORM, 0};
    ASSERT_EQ(WSAPoll(&entry, 1, 5000), 1);  // a failed connect is writable too
    // SO_ERROR hands the error over as option data and not through WSAGetLastError, so that value
    // needs its own translation from the host's numbering.
    int err = 0;
    int length = sizeof(err);
    ASSERT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length), 0);
    EXPECT_EQ(err, WSAECONNREFUSED);
    closesocket(s);
}

TEST(Winsock, SendToAPeerThatWentAwayFailsWithoutSignal) {
    SOCKET client, server;
    ConnectedPair(&client, &server);
    // A reset instead of an orderly close: linger 0.
    linger hard{1, 0};
    ASSERT_EQ(winsock::setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof(hard)), 0);
    closesocket(server);
    char bytes[4096] = {};
    int result = 0;
    // The reset may not have reached the client at the first send, so sending goes on for up to
    // 100 rounds. It stops at the first failure, which keeps that call's error number for the
    // check below.
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) result = winsock::send(client, bytes, sizeof(bytes), 0);
    ASSERT_EQ(result, SOCKET_ERROR);  // and the process is still here: no SIGPIPE
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(client);
}

TEST(Winsock, EmptyNonBlockingReceiveWouldBlockAndClosedPeerReadsZero) {
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ULONG on = 1;
    ASSERT_EQ(ioctlsocket(client, FIONBIO, &on), 0);
    char byte;
    EXPECT_EQ(winsock::recv(client, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(winsock::send(server, "xy", 2, 0), 2);
    // The same entry serves both polls: the first waits for the two bytes, the second for the
    // close.
    WSAPOLLFD entry{client, POLLRDNORM, 0};
    ASSERT_EQ(WSAPoll(&entry, 1, 5000), 1);
    ULONG waiting = 0;
    ASSERT_EQ(ioctlsocket(client, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 2u);
    // MSG_PEEK leaves the byte queued, so the next receive still gets both.
    EXPECT_EQ(winsock::recv(client, &byte, 1, MSG_PEEK), 1);
    char two[2];
    EXPECT_EQ(winsock::recv(client, two, 2, 0), 2);
    closesocket(server);
    // Both bytes are out by now, so only the peer's close can make the socket ready. The receive
    // then gives 0, unlike the SOCKET_ERROR of an open but empty connection.
    ASSERT_EQ(WSAPoll(&entry, 1, 5000), 1);
    EXPECT_EQ(winsock::recv(client, &byte, 1, 0), 0);
    closesocket(client);
}

namespace {
// Empty on purpose: the delivery alone interrupts the poll, while without a handler SIGALRM would
// end the process.
void OnAlarm(int) {}
}  // namespace

TEST(Winsock, PollKeepsItsTimeOutAcrossSignals) {
    SOCKET client, server;
    ConnectedPair(&client, &server);
    struct sigaction action {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: poll is interrupted
    sigaction(SIGALRM, &action, nullptr);
    // The first alarm comes after 20 ms and then one every 20 ms, about 15 within the 300 ms poll.
    // A poll that gave up at an alarm would return after some 20 ms, and one that began its full
    // time-out again each time would not end while the timer runs.
    itimerval timer{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    WSAPOLLFD entry{client, POLLRDNORM, 0};
    auto start = std::chrono::steady_clock::now();
    int ready = WSAPoll(&entry, 1, 300);
    auto waited = std::chrono::steady_clock::now() - start;
    // A zero timer stops the alarms before anything else is checked.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_EQ(ready, 0);
    // The 10 ms below the asked 300 leave room for rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    closesocket(client);
    closesocket(server);
}

TEST(Winsock, ClosedHandleIsNotASocket) {
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    closesocket(s);
    char byte = 0;
    EXPECT_EQ(winsock::send(s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Winsock, InjectedFaultFailsTheCallWithItsNumber) {
    SOCKET client, server;
    ConnectedPair(&client, &server);
    int sends = 0;
    // The hook sees the kind of each call; a non-zero result makes the call fail with that number
    // and zero lets it go ahead. The first send counts to 1 and fails, the second counts to 2 and
    // really sends its byte. The lambda refers to the local sends, so the hook has to be taken out
    // before the test returns.
    platform::SetSocketFaultForTesting([&](platform::SocketCall call, SOCKET) {
        if (call != platform::SocketCall::kSend) return 0;
        return ++sends == 1 ? WSAEWOULDBLOCK : 0;
    });
    EXPECT_EQ(winsock::send(client, "a", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(winsock::send(client, "a", 1, 0), 1);
    platform::SetSocketFaultForTesting(nullptr);
    closesocket(client);
    closesocket(server);
}

TEST(Winsock, ResolvesNumericAddressesAndReportsUnknownNames) {
    ADDRINFOW hints{};
    // With no family asked for, the form of the address text decides between IPv4 and IPv6 in the
    // two lookups below.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOW list = nullptr;
    ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", L"8123", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->ai_family, AF_INET);
    auto* v4 = reinterpret_cast<sockaddr_in*>(list->ai_addr);
    EXPECT_EQ(ntohs(v4->sin_port), 8123);
    wchar_t text[46];
    ASSERT_NE(InetNtopW(AF_INET, &v4->sin_addr, text, 46), nullptr);
    EXPECT_STREQ(text, L"127.0.0.1");
    // The text has nine characters and the terminator makes ten, so room for nine must give null
    // and not a cut-off address.
    EXPECT_EQ(InetNtopW(AF_INET, &v4->sin_addr, text, 9), nullptr);  // needs 10
    FreeAddrInfoW(list);

    ASSERT_EQ(GetAddrInfoW(L"::1", L"80", &hints, &list), 0);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(list->ai_addr);
    ASSERT_NE(InetNtopW(AF_INET6, &v6->sin6_addr, text, 46), nullptr);
    EXPECT_STREQ(text, L"::1");
    FreeAddrInfoW(list);

    EXPECT_EQ(GetAddrInfoW(L"", L"80", &hints, &list), WSAHOST_NOT_FOUND);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    // Before the failed lookup list still held the pointer freed above, so null here shows that a
    // failure overwrites it.
    EXPECT_EQ(list, nullptr);
    // This flag rules out a name lookup, so the answer does not depend on a name server.
    hints.ai_flags = AI_NUMERICHOST;
    EXPECT_EQ(GetAddrInfoW(L"not.a.number", L"80", &hints, &list), WSAHOST_NOT_FOUND);
}
