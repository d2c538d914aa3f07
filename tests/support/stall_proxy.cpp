/*
 * Relays TCP connections between loopback clients and one fixed IPv4 target. A single thread
 * accepts, connects onward and hands each connected pair of sockets to a relay thread of its own,
 * which copies bytes both ways and closes both at the end. The threads read the atomic flags
 * between short polls, so an idle relay notices a pause or a stop within about 50 ms.
 */
#include "tests/support/stall_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kPollMilliseconds = 50;

}  // namespace

StallProxy::StallProxy(const std::string& host, int port) : host_(host), targetPort_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in address is still zero here, so bind picks a free one and getsockname reads back
    // which.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("stall proxy: cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

StallProxy::~StallProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined first: once the acceptor has ended, nothing adds to relays_ and the loop below
    // reaches every relay.
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(lock_);
    for (std::thread& relay : relays_) relay.join();
}

void StallProxy::Accept() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(targetPort_));
        ::inet_pton(AF_INET, host_.c_str(), &target.sin_addr);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        std::lock_guard lock(lock_);
        relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
}

void StallProxy::Relay(int client, int server) {
    char buffer[16384];
    while (!stopping_) {
        // While paused, bytes stay unread in the socket buffers, so Resume forwards them late
        // rather than losing them.
        if (paused_) {
            ::usleep(kPollMilliseconds * 1000);
            continue;
        }
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(ends, 2, kPollMilliseconds) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed && !paused_; ++i) {
            if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            // End of stream or an error on either side ends the pair. ends[1 - i] is the opposite
            // socket: 0 sends to 1, and 1 to 0.
            if (n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
        }
        if (closed) break;
    }
    ::close(client);
    ::close(server);
}

}  // namespace testsupport
