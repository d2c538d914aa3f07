#pragma once
// An SMTP server on loopback that plays along until a chosen point of the exchange and then
// stalls: it stops answering (the connection stays open), or gives its answer one byte at a
// time. The point is the greeting (""), a command ("EHLO", "NOOP", "MAIL", "RCPT", "DATA") or
// the end of a message's data ("."). Connections are served one after the other on a thread
// of its own; destroying the peer ends it at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "tests/peers/archive_server/raw_loopback_peer.h"
#include "tests/support/eventually.h"

namespace testpeers {

class StallingSmtpPeer {
public:
    enum class Then { kStall, kDrip };

    StallingSmtpPeer(std::string at, Then then, std::chrono::milliseconds dripInterval = std::chrono::milliseconds(400))
        : at_(std::move(at)), then_(then), dripInterval_(dripInterval) {
        listener_ = ListenOnLoopback(port_, 8);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StallingSmtpPeer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    StallingSmtpPeer(const StallingSmtpPeer&) = delete;
    StallingSmtpPeer& operator=(const StallingSmtpPeer&) = delete;

    uint16_t port() const { return port_; }
    // How many times the exchange reached the stall.
    int stalls() const { return stalls_.load(); }
    // Waits until it has, at most `bound`.
    bool WaitForStall(std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        return testsupport::Eventually([this] { return stalls_.load() != 0; }, bound, std::chrono::milliseconds(10));
    }

private:
    // Readable within 50 ms; false when the peer is to end.
    bool Ready(int fd) {
        for (;;) {
            if (stopping_) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
    }

    void Serve() {
        while (Ready(listener_)) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            Converse(fd);
            ::close(fd);
        }
    }

    bool Say(int fd, const std::string& reply) {
        return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    }

    // The stall: no answer until the client goes, or the answer one byte every interval.
    void Stall(int fd, const std::string& reply) {
        ++stalls_;
        if (then_ == Then::kDrip)
            for (char byte : reply) {
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
                if (testsupport::Eventually([this] { return stopping_.load(); }, dripInterval_,
                                            std::chrono::milliseconds(10)))
                    return;
            }
        char sink[512];
        while (Ready(fd))
            if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }

    // One line from the client, CR LF removed; false when it went.
    bool Line(int fd, std::string& pending, std::string& line) {
        for (;;) {
            const size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return true;
            }
            if (!Ready(fd)) return false;
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

    void Converse(int fd) {
        const std::string greeting = "220 stalling peer\r\n";
        if (at_.empty()) return Stall(fd, greeting);
        if (!Say(fd, greeting)) return;
        std::string pending, line;
        bool inData = false;
        while (Line(fd, pending, line)) {
            if (inData) {
                if (line != ".") continue;
                inData = false;
                if (at_ == ".") return Stall(fd, "250 queued\r\n");
                if (!Say(fd, "250 queued\r\n")) return;
                continue;
            }
            const std::string verb = line.substr(0, 4);
            std::string reply = "250 OK\r\n";
            if (verb == "EHLO") reply = "250 stalling peer\r\n";
            if (verb == "DATA") reply = "354 go ahead\r\n";
            if (verb == "QUIT") {
                Say(fd, "221 bye\r\n");
                return;
            }
            if (verb == at_) return Stall(fd, reply);
            if (!Say(fd, reply)) return;
            if (verb == "DATA") inData = true;
        }
    }

    std::string at_;
    Then then_;
    std::chrono::milliseconds dripInterval_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> stalls_{0};
    std::thread thread_;
};

}  // namespace testpeers
