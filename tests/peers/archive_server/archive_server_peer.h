#pragma once
// A test archive server on loopback. It accepts connections one after the other, reads framed
// operation headers (16-byte id, 32-bit marker, 32-bit length, serialised header), records
// every byte it receives and every frame, and answers each frame with the 32-bit statuses of
// its script, then keeps the connection, closes it or resets it as the script says. Without a
// script entry a frame is answered with status 0. A frame whose marker is not -1, or whose
// length is above 16 MiB, ends the connection.
//
// All calls may be made from the test's thread while the peer's own thread serves.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

class ArchiveServerPeer {
public:
    enum class Then { kKeepOpen, kClose, kReset, kStall };
    struct Reply {
        std::vector<int32_t> statuses;
        Then then = Then::kKeepOpen;
    };
    struct Frame {
        std::string id;  // 16 bytes
        int32_t marker = 0;
        uint32_t length = 0;
        std::string body;  // the serialised header
    };

    // Listens on 127.0.0.1, or on ::1 with `ipv6`, at a free port.
    explicit ArchiveServerPeer(bool ipv6 = false);
    ~ArchiveServerPeer();
    ArchiveServerPeer(const ArchiveServerPeer&) = delete;
    ArchiveServerPeer& operator=(const ArchiveServerPeer&) = delete;

    uint16_t Port() const { return port_; }
    // Replies for the next frames, in order.
    void Script(std::vector<Reply> replies);
    // Waits (up to 10 s) until `count` frames have arrived; false when they did not.
    bool WaitForFrames(size_t count);
    std::vector<Frame> Frames() const;
    // Every byte received, over all connections, in order.
    std::string Received() const;
    int Connections() const;

private:
    void Serve();
    void ServeConnection(int fd);
    bool ReadExactly(int fd, void* buffer, size_t length);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Reply> script_;
    std::vector<Frame> frames_;
    std::string received_;
    int connections_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace testpeers
