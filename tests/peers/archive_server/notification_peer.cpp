/*
 * Runs a scripted TCP endpoint on loopback: one thread accepts, and each connection gets a thread
 * that reads frames and plays back script entries. The script, the recorded exchanges, the
 * connection count and the stop flags are shared under mutex_. A test queues its entries before
 * the client sends, since an entry is taken the moment a frame has arrived. The byte that the
 * destructor writes to the wake_ pipe is never read, so it stays readable and wakes every polling
 * thread, not just one.
 */
#include "tests/peers/archive_server/notification_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testpeers {

namespace {

// 4 reserved bytes, 257 two-byte units, 2 bytes that are not decoded and four 32-bit values: 4 +
// 514 + 2 + 16.
constexpr size_t kRecordSize = 536;
// Checked before the frame buffer grows, so a bad length cannot cause a huge allocation.
constexpr uint32_t kMaxLength = 1024 * 1024;

// Reads little-endian whatever the host order: bytes 01 02 00 00 give 1 + 2 * 256 = 513. The
// uint8_t cast prevents sign extension, where a byte of 0xFF would set all the higher bits.
int32_t Get32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return static_cast<int32_t>(v);
}

void Put32(std::string& bytes, size_t at, int32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the test process. A partial send counts as failure.
bool SendAll(int fd, const void* bytes, size_t length) {
    return ::send(fd, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

NotificationPeer::NotificationPeer() {
    if (::pipe(wake_) != 0) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // On failure port_ stays 0 and no thread starts; the destructor copes through its joinable and
    // descriptor checks.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // The bind asked for port 0, so the port the system picked is known only after getsockname.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

NotificationPeer::~NotificationPeer() {
    {
        // The flag is set before the pipe is written, so a thread woken by the byte already sees
        // it. The lock is released before the joins because the threads need it to finish.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
        // The threads also end at their next poll time-out.
    }
    // The accepting thread goes first: it alone adds to connectionThreads_, so the vector can then
    // be walked without the lock.
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : connectionThreads_) t.join();
    if (listener_ >= 0) ::close(listener_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void NotificationPeer::Script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Answer& a : answers) script_.push_back(a);
}

bool NotificationPeer::WaitForExchanges(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An exchange counts from its header frame on, so its record may still be missing when this
    // returns true.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return exchanges_.size() >= count; });
}

std::vector<NotificationPeer::Exchange> NotificationPeer::Exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

std::vector<NotificationPeer::Exchange> NotificationPeer::Notifications() const {
    std::vector<Exchange> result;
    for (Exchange& e : Exchanges())
        if (!e.record.empty()) result.push_back(e);
    return result;
}

int NotificationPeer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Connections already accepted go on being served.
void NotificationPeer::StopListening() {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = false;
    ::close(listener_);
    listener_ = -1;
}

bool NotificationPeer::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void NotificationPeer::Serve() {
    for (;;) {
        int listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            // poll ignores a negative descriptor, so after StopListening only the pipe is watched.
            listener = listening_ ? listener_ : -1;
        }
        pollfd entries[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int ready = ::poll(entries, 2, listener >= 0 ? 1000 : 50);
        if (Stopping()) return;
        if (ready <= 0 || listener < 0 || (entries[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        int number = ++connections_;
        connectionThreads_.emplace_back([this, fd, number] { ServeConnection(fd, number); });
    }
}

// Gathers the bytes over as many reads as it takes. False means the client closed, a call failed
// or the peer is stopping; a poll time-out only leads to another round.
bool NotificationPeer::ReadExactly(int fd, void* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, 1000) < 0 && errno != EINTR) return false;
        if (Stopping()) return false;
        // Hang-up and error also go on to recv, which reports them as 0 or -1; skipping them would
        // loop for ever.
        if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t got = ::recv(fd, static_cast<char*>(buffer) + done, length - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

void NotificationPeer::ServeConnection(int fd, int number) {
    for (;;) {
        std::string frame(24, '\0');
        if (!ReadExactly(fd, frame.data(), 24)) break;
        // Taken as unsigned, a negative length becomes a very large one and fails the limit below.
        uint32_t length = static_cast<uint32_t>(Get32(frame, 20));
        if (Get32(frame, 16) != -1 || length > kMaxLength) break;
        frame.resize(24 + length);
        if (!ReadExactly(fd, frame.data() + 24, length)) break;
        Answer answer;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking the entry and recording the exchange under one lock pairs entries with frames
            // in arrival order across all connections.
            if (!script_.empty()) {
                answer = script_.front();
                script_.pop_front();
            }
            Exchange exchange;
            exchange.connection = number;
            exchange.frame = frame;
            exchanges_.push_back(exchange);
            // An index, not a reference: other connections may append meanwhile and move the
            // elements.
            index = exchanges_.size() - 1;
        }
        changed_.notify_all();
        if (answer.then == Then::kCloseAtFrame) break;
        if (answer.then == Then::kResetAtFrame) {
            // Lingering for zero seconds makes the close after the loop send a reset.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            break;
        }
        if (answer.then == Then::kStallAtFrame) {
            while (!Stopping()) {
                pollfd wake{wake_[0], POLLIN, 0};
                ::poll(&wake, 1, 200);
            }
            break;
        }
        std::string status(4, '\0');
        Put32(status, 0, answer.headerStatus);
        if (!SendAll(fd, status.data(), 4)) break;
        // A refused header has no record to follow, so the next bytes are a new frame on the same
        // connection.
        if (answer.headerStatus < 0) continue;

        std::string record(kRecordSize, '\0');
        if (!ReadExactly(fd, record.data(), kRecordSize)) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Exchange& e = exchanges_[index];
            e.record = record;
            e.reserved = Get32(record, 0);
            // The units fill offsets 4 to 517, low byte first; a vault without a zero unit ends
            // after all 257.
            for (size_t i = 0; i < 257; ++i) {
                char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(record[4 + 2 * i]) |
                                                      static_cast<uint8_t>(record[5 + 2 * i]) << 8);
                if (unit == 0) break;
                e.vault.push_back(unit);
            }
            e.type = Get32(record, 520);
            e.param1 = Get32(record, 524);
            e.param2 = Get32(record, 528);
            e.status = Get32(record, 532);
        }
        changed_.notify_all();
        if (answer.then == Then::kCloseAtRecord) break;
        if (answer.then == Then::kGarbageReply) {
            SendAll(fd, "\x01\x02\x03\x04\x05", 5);
            break;
        }
        // The exchange was stored before this change, so it keeps the status the client sent.
        Put32(record, 532, answer.replyStatus);
        if (!SendAll(fd, record.data(), kRecordSize)) break;
    }
    ::close(fd);
    changed_.notify_all();
}

}  // namespace testpeers
