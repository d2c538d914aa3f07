/*
 * Runs an archive server on loopback that records the framed requests it reads and answers them as
 * a test has arranged. Serve accepts connections on one thread and gives each its own thread in
 * ServeConnection, which reads a frame, stores it, and lets the first matching exchange answer, or
 * else the next scripted reply. The threads and the test's calls share the lists of frames,
 * replies and connections under mutex_. A byte written to the wake_ pipe ends the waits when the
 * peer is destroyed. Exchanges and replies must be in place before the client sends the frame they
 * answer.
 */
#include "tests/peers/archive_server/archive_server_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testpeers {

namespace {
// A longer length ends the connection before any buffer is sized for it; exactly 16777216 bytes
// still pass.
const uint32_t kMaxLength = 16u * 1024 * 1024;
}

// The version is at byte 0 of the body and the operation at byte 20, so 24 bytes are the least
// that hold both. A shorter body or a version other than 2 gives -1.
int32_t ArchiveServerPeer::Frame::Operation() const {
    int32_t version = 0, operation = -1;
    if (body.size() < 24) return -1;
    std::memcpy(&version, body.data(), 4);
    if (version != 2) return -1;
    std::memcpy(&operation, body.data() + 20, 4);
    return operation;
}

// Marker and length go out with the same in-memory bytes they were read into, so the result equals
// what the client sent and can be sent again as it is.
std::string ArchiveServerPeer::Frame::Bytes() const {
    std::string bytes = id;
    bytes.append(reinterpret_cast<const char*>(&marker), 4);
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    return bytes + body;
}

// A partial send counts as a failure. MSG_NOSIGNAL turns a write to a departed client into an
// error return; without it SIGPIPE would by default end the test process.
bool ArchiveServerPeer::Connection::Write(const void* bytes, size_t length) {
    return ::send(fd_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// Holds the connection open without reading or answering until the client closes its side or the
// peer stops.
void ArchiveServerPeer::Connection::Stall() {
    for (;;) {
        pollfd entries[2] = {{fd_, POLLRDHUP, 0}, {peer_.wake_[0], POLLIN, 0}};
        ::poll(entries, 2, 100);
        if (Stopping() || (entries[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

// The poll doubles as the pause between bytes, so a departing client or a stop cuts it short. The
// pause also follows the last byte: 4 bytes at 50 ms take about 200 ms.
bool ArchiveServerPeer::Connection::Drip(const std::string& bytes, int intervalMs) {
    for (char byte : bytes) {
        if (!Write(&byte, 1)) return false;
        pollfd entries[2] = {{fd_, POLLRDHUP, 0}, {peer_.wake_[0], POLLIN, 0}};
        ::poll(entries, 2, intervalMs);
        if (Stopping() || (entries[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    }
    return true;
}

bool ArchiveServerPeer::Connection::ClientGone() const {
    pollfd entry{fd_, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Takes mutex_, which is not recursive, so it must not be called with that lock held.
bool ArchiveServerPeer::Connection::Stopping() const {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    return peer_.stopping_;
}

// The pipe must exist before the thread that polls it. If either step fails no thread is started,
// and the destructor copes with that.
ArchiveServerPeer::ArchiveServerPeer(bool ipv6, uint16_t port) : ipv6_(ipv6), port_(port) {
    if (::pipe(wake_) != 0) return;
    if (!Listen()) return;
    thread_ = std::thread([this] { Serve(); });
}

bool ArchiveServerPeer::Listen() {
    int listener = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6_) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port_);
        length = sizeof(*v6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port_);
        length = sizeof(*v4);
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 64) != 0) {
        ::close(listener);
        return false;
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // With port 0 the system picks a free one, and this reads back which. The number is kept, so
    // ComeBack listens on the same port again.
    port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
    return true;
}

ArchiveServerPeer::~ArchiveServerPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
        // The threads also end at their next poll time-out.
    }
    // The accepting thread goes first because it alone adds to served_; after that the list can be
    // walked without the lock. Descriptors are closed last, when no thread can still be polling
    // them.
    if (thread_.joinable()) thread_.join();
    for (Served& served : served_) served.thread.join();
    if (listener_ >= 0) ::close(listener_);
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void ArchiveServerPeer::AddExchange(std::shared_ptr<Exchange> exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.push_back(std::move(exchange));
}

// Handles runs under mutex_, so it must not call back into the peer's locking methods. The first
// match in the order of adding wins, and the shared pointer keeps it alive after the lock is
// released.
std::shared_ptr<ArchiveServerPeer::Exchange> ArchiveServerPeer::ExchangeFor(int32_t operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& exchange : exchanges_) {
        if (exchange->Handles(operation)) return exchange;
    }
    return nullptr;
}

// Adds to the replies still waiting. All connections draw on this one queue, one reply for each
// frame that no exchange handles.
void ArchiveServerPeer::Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Reply& reply : replies) script_.push_back(std::move(reply));
}

// The count is the total since the peer was made, over all connections; false means 10 seconds
// passed without reaching it.
bool ArchiveServerPeer::WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= count; });
}

std::vector<ArchiveServerPeer::Frame> ArchiveServerPeer::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

// Holds the bytes as they arrived, including those of frames that were never completed; bytes of
// simultaneous connections can be interleaved.
std::string ArchiveServerPeer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int ArchiveServerPeer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void ArchiveServerPeer::GoAway() {
    listening_ = 0;
    // The serving thread closes the listener at its next turn; wait for it so that a
    // connect after this call is refused.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (listener_ < 0) {
                // Shutting down makes the reads of the connection threads end. Each thread still
                // closes its own descriptor.
                for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ArchiveServerPeer::ComeBack() {
    if (!Listen()) return false;
    listening_ = 1;
    return true;
}

void ArchiveServerPeer::Serve() {
    for (;;) {
        int listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            for (auto it = served_.begin(); it != served_.end();) {
                // Only finished threads are joined here, since one still at work may be waiting
                // for mutex_, which is held now, and the join would never return.
                if (!*it->done) {
                    ++it;
                    continue;
                }
                it->thread.join();
                it = served_.erase(it);
            }
            if (listening_ == 0 && listener_ >= 0) {
                ::close(listener_);
                listener_ = -1;
            }
            listener = listener_;
        }
        // A listener of -1 is ignored by poll, so while the peer is away this is just a wait of up
        // to 50 ms before the flags are checked again.
        pollfd entries[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int ready = ::poll(entries, 2, 50);
        if (ready <= 0 || listener < 0 || (entries[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        open_.push_back(fd);
        // The thread and its entry in served_ share the flag, so it stays valid however the list
        // moves its entries.
        auto done = std::make_shared<std::atomic<bool>>(false);
        served_.push_back(Served{std::thread([this, fd, done] {
                                     ServeConnection(fd);
                                     *done = true;
                                 }),
                                 done});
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
        // A hang-up also goes on to recv, which hands over bytes still queued before it reports
        // the end. After an interrupted poll no event is set and the loop simply waits again.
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
    Connection connection(*this, fd);
    for (;;) {
        Frame frame;
        char id[16];
        if (!ReadExactly(fd, id, sizeof(id)) || !ReadExactly(fd, &frame.marker, 4)) break;
        frame.id.assign(id, sizeof(id));
        if (frame.marker != -1 || !ReadExactly(fd, &frame.length, 4) || frame.length > kMaxLength) break;
        frame.body.resize(frame.length);
        if (!ReadExactly(fd, frame.body.data(), frame.length)) break;
        // Looked up before the lock below, because ExchangeFor takes mutex_ itself.
        std::shared_ptr<Exchange> exchange = ExchangeFor(frame.Operation());
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Storing the frame and taking its reply under one lock keeps scripted replies in the
            // order of the stored frames, even with several connections.
            frames_.push_back(frame);
            if (exchange) {
                // answered below
            } else if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
            } else {
                reply.statuses = {0};
            }
        }
        changed_.notify_all();
        if (exchange) {
            // Runs without the lock, so an exchange may stall or drip while other connections go
            // on; false ends this connection.
            if (!exchange->Serve(connection, frame)) break;
            continue;
        }
        for (int32_t status : reply.statuses) {
            if (!connection.WriteStatus(status)) break;
        }
        if (reply.then == Then::kClose) break;
        if (reply.then == Then::kReset) {
            // Lingering for 0 seconds makes close send a reset in place of an orderly end.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            break;
        }
        if (reply.then == Then::kStall) {
            connection.Stall();
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor leaves open_ under the same lock as its close, so GoAway cannot shut down a
    // number the system has since given to something else.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
    changed_.notify_all();
}

}  // namespace testpeers
