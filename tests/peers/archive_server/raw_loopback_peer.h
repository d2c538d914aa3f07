#pragma once
// The far end of one loopback connection, on plain POSIX sockets, for tests that need to send
// a client exact bytes, close on it or reset it. Listens on 127.0.0.1 at a free port; Accept
// takes the one connection. Used from the test's own thread.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testpeers {

// A listening socket on 127.0.0.1 at a free port, which goes to `port`.
inline int ListenOnLoopback(uint16_t& port, int backlog = 4) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, backlog);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

class RawLoopbackPeer {
public:
    RawLoopbackPeer() { listener_ = ListenOnLoopback(port_); }
    ~RawLoopbackPeer() {
        if (peer_ >= 0) ::close(peer_);
        if (listener_ >= 0) ::close(listener_);
    }
    RawLoopbackPeer(const RawLoopbackPeer&) = delete;
    RawLoopbackPeer& operator=(const RawLoopbackPeer&) = delete;

    uint16_t port() const { return port_; }
    std::wstring Port() const { return std::to_wstring(port_); }
    int peer() const { return peer_; }

    int Accept() { return peer_ = ::accept(listener_, nullptr, nullptr); }
    bool Send(const std::string& bytes) {
        return ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // No more connections: a connect is refused from now on.
    void CloseListener() {
        ::close(listener_);
        listener_ = -1;
    }
    void Close() {
        ::close(peer_);
        peer_ = -1;
    }
    // Closes with a reset instead of an orderly close.
    void Reset() {
        linger hard{1, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        Close();
    }

private:
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
};

// A peer that paces its bytes: sends `bytes` on descriptor `fd` one byte every `interval`, on
// a thread of its own, until all went or it is destroyed (which ends it at once). The
// descriptor stays the caller's.
class DrippingSender {
public:
    DrippingSender(int fd, std::string bytes, std::chrono::milliseconds interval)
        : thread_([this, fd, bytes = std::move(bytes), interval] {
              std::unique_lock<std::mutex> lock(mutex_);
              for (char byte : bytes) {
                  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
                  sent_.fetch_add(1);
                  if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
              }
          }) {}
    ~DrippingSender() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    DrippingSender(const DrippingSender&) = delete;
    DrippingSender& operator=(const DrippingSender&) = delete;
    int sent() const { return sent_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<int> sent_{0};
    std::thread thread_;
};

}  // namespace testpeers
