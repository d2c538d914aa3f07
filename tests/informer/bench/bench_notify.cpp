// Benchmark, not a test (ctest does not run it; scripts/bench-notify does): 10,000
// notifications through IHarker::Advise of the built Harkline to the test archive server on
// loopback, against a plain socket client that sends the same frames and records to the same
// server and reads the same answers, one connection each. Prints each round's times and the
// median ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "informer/harkline_lib.h"
#include "platform/com/bstr.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_ptr.h"
#include "tests/peers/archive_server/notification_exchange.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNotifications = 10000;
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

// The plain client: one connection, then per notification the frame, the status, the record
// and its reply.
bool PlainClient(uint16_t port, const std::string& frame, const std::string& record) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    for (int i = 0; ok && i < kNotifications; ++i)
        ok = SendAll(fd, frame) && ReadAll(fd, 4) && SendAll(fd, record) && ReadAll(fd, 536);
    ::close(fd);
    return ok;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testsupport::TempRoot root;
    testsupport::RegisteredServers servers({testsupport::HarklineFile()});
    testpeers::NotificationServer server;
    CComPtr<IHarker> harker;
    if (FAILED(CoCreateInstance(CLSID_Harker, nullptr, CLSCTX_INPROC_SERVER, IID_IHarker,
                                reinterpret_cast<void**>(&harker)))) {
        std::fprintf(stderr, "bench-notify: Harker cannot be made\n");
        return 1;
    }
    ServerInfo info{SysAllocString(L"127.0.0.1"), server.Port()};
    NotifInfo notification{SysAllocString(L"Bench Vault"), eDocumentChanged, 4711, 3};
    // The plain client sends what Harker sent for the first notification.
    if (harker->Advise(&info, &notification) != 0) return 1;
    const std::string frame = server.exchange->Exchanges()[0].frame;
    const std::string record = server.exchange->Exchanges()[0].record;

    std::vector<double> ratios;
    for (int round = 1; round <= kRounds; ++round) {
        Clock::duration viaHarker{}, plain{};
        bool ok = true;
        auto runHarker = [&] {
            const Clock::time_point start = Clock::now();
            for (int i = 0; ok && i < kNotifications; ++i) ok = harker->Advise(&info, &notification) == 0;
            viaHarker = Clock::now() - start;
        };
        auto runPlain = [&] {
            const Clock::time_point start = Clock::now();
            ok = ok && PlainClient(server.Port(), frame, record);
            plain = Clock::now() - start;
        };
        // Each side goes first in every other round.
        if (round % 2) {
            runHarker();
            runPlain();
        } else {
            runPlain();
            runHarker();
        }
        if (!ok) {
            std::fprintf(stderr, "bench-notify: round %d: a notification failed\n", round);
            return 1;
        }
        ratios.push_back(Seconds(viaHarker) / Seconds(plain));
        std::printf("round %d: Harker %.3f s, plain client %.3f s, ratio %.2f\n", round, Seconds(viaHarker),
                    Seconds(plain), ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%d notifications: median ratio %.2f (rounds %.2f to %.2f)\n", kNotifications, ratios[kRounds / 2],
                ratios.front(), ratios.back());
    harker.Release();
    SysFreeString(info.bsName);
    SysFreeString(notification.bsVault);
    return 0;
}
