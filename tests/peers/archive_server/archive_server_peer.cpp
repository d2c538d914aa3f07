#include "tests/peers/archive_server/archive_server_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testpeers {

namespace {
const uint32_t kMaxLength = 16u * 1024 * 1024;
}

ArchiveServerPeer::ArchiveServerPeer(bool ipv6) {
    if (::pipe(wake_) != 0) return;
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(*v6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*v4);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    thread_ = std::thread([this] { Serve(); });
}

ArchiveServerPeer::~ArchiveServerPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
        // The thread also ends at its next poll time-out.
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void ArchiveServerPeer::Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Reply& reply : replies) script_.push_back(std::move(reply));
}

bool ArchiveServerPeer::WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= count; });
}

std::vector<ArchiveServerPeer::Frame> ArchiveServerPeer::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::string ArchiveServerPeer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int ArchiveServerPeer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void ArchiveServerPeer::Serve() {
    for (;;) {
        pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int ready = ::poll(entries, 2, 1000);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        ServeConnection(fd);
    }
}

// Reads exactly `length` bytes, recording them; false when the connection ends or the peer
// is told to stop.
bool ArchiveServerPeer::ReadExactly(int fd, void* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, 1000) < 0 && errno != EINTR) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
        }
        if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t got = ::recv(fd, static_cast<char*>(buffer) + done, length - done, 0);
        if (got <= 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(static_cast<char*>(buffer) + done, static_cast<size_t>(got));
        done += static_cast<size_t>(got);
    }
    return true;
}

void ArchiveServerPeer::ServeConnection(int fd) {
    for (;;) {
        Frame frame;
        char id[16];
        if (!ReadExactly(fd, id, sizeof(id)) || !ReadExactly(fd, &frame.marker, 4)) break;
        frame.id.assign(id, sizeof(id));
        if (frame.marker != -1 || !ReadExactly(fd, &frame.length, 4) || frame.length > kMaxLength) break;
        frame.body.resize(frame.length);
        if (!ReadExactly(fd, frame.body.data(), frame.length)) break;
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame);
            if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
            } else {
                reply.statuses = {0};
            }
        }
        changed_.notify_all();
        for (int32_t status : reply.statuses) {
            if (::send(fd, &status, sizeof(status), MSG_NOSIGNAL) != sizeof(status)) break;
        }
        if (reply.then == Then::kClose) break;
        if (reply.then == Then::kReset) {
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            break;
        }
        if (reply.then == Then::kStall) {
            // Reads nothing more until the peer is stopped.
            pollfd wake{wake_[0], POLLIN, 0};
            while (::poll(&wake, 1, 1000) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
            }
            break;
        }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

}  // namespace testpeers
