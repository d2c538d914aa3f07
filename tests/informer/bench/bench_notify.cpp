// Benchmark, not a test (ctest does not run it; scripts/bench-notify does), against the test
// archive server on loopback, each part against a plain socket client that sends the same
// bytes to the same server (each answer's bytes in one write) and reads the same answers, one
// connection each: 10,000 notifications through IHarker::Advise of the built Harkline, 2,000
// requests of the built archive-server link (the vault list and its status), and 2,000
// reflected headers through the socket layer as the command reflector sends them. Prints each
// round's times, the cost per exchange and the median ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/header/header.h"
#include "foundation/header/operation_codes.h"
#include "foundation/socket/resolve_address.h"
#include "foundation/socket/win_socket.h"
#include "informer/harkline_lib.h"
#include "platform/core/guid.h"
#include "suite/archivelink/archive_server_channel.h"
#include "tests/peers/archive_server/link_exchange.h"
#include "tests/peers/archive_server/reflection_exchange.h"
#include "platform/com/bstr.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_ptr.h"
#include "tests/peers/archive_server/notification_exchange.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNotifications = 10000;
constexpr int kLinkRequests = 2000;
constexpr int kReflectedHeaders = 2000;
constexpr int kRounds = 5;

bool SendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ReadAll(int fd, size_t length) {
    char buffer[1024];
    while (length > 0) {
        ssize_t got = ::recv(fd, buffer, std::min(length, sizeof(buffer)), 0);
        if (got <= 0) return false;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// The plain client: one connection, then `count` times each (bytes to send, bytes to read)
// step in turn, each step's bytes in one write.
bool PlainClient(uint16_t port, int count, const std::vector<std::pair<std::string, size_t>>& steps) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    for (int i = 0; ok && i < count; ++i)
        for (const auto& [bytes, answer] : steps) ok = ok && SendAll(fd, bytes) && ReadAll(fd, answer);
    ::close(fd);
    return ok;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Rounds of `count` exchanges through the system's code against the plain client, each side
// going first in every other round; prints each round, the cost per exchange and the median
// ratio. False when an exchange failed.
bool Compare(const char* what, int count, const std::function<bool()>& ours, const std::function<bool()>& plain) {
    std::vector<double> ratios;
    for (int round = 1; round <= kRounds; ++round) {
        Clock::duration oursTook{}, plainTook{};
        bool ok = true;
        auto runOurs = [&] {
            const Clock::time_point start = Clock::now();
            for (int i = 0; ok && i < count; ++i) ok = ours();
            oursTook = Clock::now() - start;
        };
        auto runPlain = [&] {
            const Clock::time_point start = Clock::now();
            ok = ok && plain();
            plainTook = Clock::now() - start;
        };
        if (round % 2) {
            runOurs();
            runPlain();
        } else {
            runPlain();
            runOurs();
        }
        if (!ok) {
            std::fprintf(stderr, "bench-notify: %s, round %d: an exchange failed\n", what, round);
            return false;
        }
        ratios.push_back(Seconds(oursTook) / Seconds(plainTook));
        std::printf("%s round %d: ours %.3f s (%.3f ms each), plain client %.3f s (%.3f ms each), ratio %.2f\n", what,
                    round, Seconds(oursTook), 1000 * Seconds(oursTook) / count, Seconds(plainTook),
                    1000 * Seconds(plainTook) / count, ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: %d exchanges, median ratio %.2f (rounds %.2f to %.2f)\n", what, count, ratios[kRounds / 2],
                ratios.front(), ratios.back());
    return true;
}

// Notifications through IHarker::Advise.
bool BenchNotifications() {
    testpeers::NotificationServer server;
    CComPtr<IHarker> harker;
    if (FAILED(CoCreateInstance(CLSID_Harker, nullptr, CLSCTX_INPROC_SERVER, IID_IHarker,
                                reinterpret_cast<void**>(&harker)))) {
        std::fprintf(stderr, "bench-notify: Harker cannot be made\n");
        return false;
    }
    ServerInfo info{SysAllocString(L"127.0.0.1"), server.Port()};
    NotifInfo notification{SysAllocString(L"Bench Vault"), eDocumentChanged, 4711, 3};
    // The plain client sends what Harker sent for the first notification.
    bool ok = harker->Advise(&info, &notification) == 0;
    if (ok) {
        const std::string frame = server.exchange->Exchanges()[0].frame;
        const std::string record = server.exchange->Exchanges()[0].record;
        ok = Compare(
            "notifications", kNotifications, [&] { return harker->Advise(&info, &notification) == 0; },
            [&] { return PlainClient(server.Port(), kNotifications, {{frame, 4}, {record, 536}}); });
    }
    harker.Release();
    SysFreeString(info.bsName);
    SysFreeString(notification.bsVault);
    return ok;
}

// Requests of the archive-server link (the vault list, a request and its status).
bool BenchLinkRequests() {
    testpeers::ArchiveServerPeer peer;
    auto link = std::make_shared<testpeers::LinkExchange>();
    peer.AddExchange(link);
    CComPtr<IArchiveServerChannel> channel;
    if (FAILED(CoCreateInstance(CLSID_ArchiveServerChannel, nullptr, CLSCTX_INPROC_SERVER, IID_IArchiveServerChannel,
                                reinterpret_cast<void**>(&channel)))) {
        std::fprintf(stderr, "bench-notify: the archive-server link cannot be made\n");
        return false;
    }
    BSTR address = SysAllocString(L"127.0.0.1");
    BSTR vaults = SysAllocString(L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n");
    bool ok = channel->Connect(address, peer.Port()) == S_OK && channel->SetVaults(vaults) == S_OK;
    if (ok) {
        const std::string frame = peer.Frames().back().Bytes();
        ok = Compare(
            "link requests", kLinkRequests, [&] { return channel->SetVaults(vaults) == S_OK; },
            [&] { return PlainClient(peer.Port(), kLinkRequests, {{frame, 4}}); });
    }
    channel.Release();
    SysFreeString(address);
    SysFreeString(vaults);
    return ok;
}

// Reflected headers as the command reflector sends them: the framed header through the socket
// layer, then its 32-bit status.
bool BenchReflectedHeaders() {
    testpeers::ArchiveServerPeer peer;
    peer.AddExchange(std::make_shared<testpeers::ReflectionExchange>());
    PADDRINFOW list = nullptr;
    if (ResolveAddress(L"127.0.0.1", std::to_wstring(peer.Port()).c_str(), &list) != 0) return false;
    CWinSocket socket;
    CHeader header;
    CoCreateGuid(&header.id);
    header.mvSetOperation(Op_Delete);
    header.auxText1 = L"Bench Vault";
    bool ok = true;
    auto exchange = [&] {
        try {
            header.mvSendHeader(socket, 60);
            int32_t status = -1;
            socket.mvRead(&status, sizeof(status), 60);
            return status == 0;
        } catch (CWinSocketException* error) {
            delete error;
            return false;
        }
    };
    try {
        socket.mvCreate(list, true);
        socket.mvConnect(list, false);
    } catch (CWinSocketException* error) {
        delete error;
        ok = false;
    }
    FreeAddrInfoW(list);
    if (ok && exchange()) {
        const std::string frame = peer.Frames().back().Bytes();
        ok = Compare("reflected headers", kReflectedHeaders, exchange,
                     [&] { return PlainClient(peer.Port(), kReflectedHeaders, {{frame, 4}}); });
    } else {
        ok = false;
    }
    socket.mvCloseQuietly();
    return ok;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testsupport::TempRoot root;
    testsupport::RegisteredServers servers({testsupport::HarklineFile(), testsupport::ArchiveLinkServerFile()});
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const bool ok = BenchNotifications() && BenchLinkRequests() && BenchReflectedHeaders();
    WSACleanup();
    return ok ? 0 : 1;
}
