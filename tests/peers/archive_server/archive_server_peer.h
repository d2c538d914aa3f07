#pragma once
// A test archive server on loopback. It serves every connection on a thread of its own, reads
// framed operation headers (16-byte id, 32-bit marker, 32-bit length, serialised header),
// records every byte it receives and every frame, and answers each frame.
//
// A frame whose operation an added exchange handles is answered by that exchange. Any other
// frame is answered with the 32-bit statuses of the script, after which the peer keeps the
// connection, closes it, resets it or stalls, as the script says; without a script entry a
// frame is answered with status 0. A frame whose marker is not -1, or whose length is above
// 16 MiB, ends the connection.
//
// Adding an exchange: derive from ArchiveServerPeer::Exchange in a file of its own, say which
// operation codes it answers (Handles) and answer one frame in Serve: its header has been read
// and recorded, Serve reads whatever the client sends after it through the connection, writes
// the answer and returns false to end the connection. Add it with AddExchange before clients
// connect. An exchange is called on the connections' threads, so it guards its own state.
//
// All calls may be made from the test's thread while the peer's threads serve.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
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
        // The header's operation code, or -1 when the body is too short or not of version 2.
        int32_t Operation() const;
        // The frame's bytes as they came: id, marker, length, body.
        std::string Bytes() const;
    };

    // One client connection, as an exchange sees it.
    class Connection {
    public:
        Connection(ArchiveServerPeer& peer, int fd) : peer_(peer), fd_(fd) {}
        // Reads exactly `length` bytes (recorded with the rest); false when the client closes
        // or the peer stops.
        bool Read(void* buffer, size_t length) { return peer_.ReadExactly(fd_, buffer, length); }
        bool Write(const void* bytes, size_t length);
        bool WriteStatus(int32_t status) { return Write(&status, sizeof(status)); }
        // Reads nothing more until the peer stops or the client closes.
        void Stall();
        // Sends `bytes` one byte every `intervalMs`, reading nothing; false once the client
        // closes or the peer stops.
        bool Drip(const std::string& bytes, int intervalMs);
        bool Stopping() const;
        // Whether the client has closed or reset its end (checked without waiting).
        bool ClientGone() const;

    private:
        ArchiveServerPeer& peer_;
        int fd_;
    };

    class Exchange {
    public:
        virtual ~Exchange() = default;
        virtual bool Handles(int32_t operation) const = 0;
        virtual bool Serve(Connection& connection, const Frame& frame) = 0;
    };

    // Listens on 127.0.0.1, or on ::1 with `ipv6`, at `port` (0: a free port).
    explicit ArchiveServerPeer(bool ipv6 = false, uint16_t port = 0);
    ~ArchiveServerPeer();
    ArchiveServerPeer(const ArchiveServerPeer&) = delete;
    ArchiveServerPeer& operator=(const ArchiveServerPeer&) = delete;

    uint16_t Port() const { return port_; }
    void AddExchange(std::shared_ptr<Exchange> exchange);
    // Replies for the next frames, in order.
    void Script(std::vector<Reply> replies);
    // Waits (up to 10 s) until `count` frames have arrived; false when they did not.
    bool WaitForFrames(size_t count);
    std::vector<Frame> Frames() const;
    // Every byte received, over all connections, in order.
    std::string Received() const;
    int Connections() const;

    // Goes away: stops listening (connects are refused) and closes every open connection.
    void GoAway();
    // Listens again on the same port; false when the port cannot be had.
    bool ComeBack();

private:
    bool Listen();
    void Serve();
    void ServeConnection(int fd);
    bool ReadExactly(int fd, void* buffer, size_t length);
    std::shared_ptr<Exchange> ExchangeFor(int32_t operation) const;

    bool ipv6_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Reply> script_;
    std::vector<Frame> frames_;
    std::string received_;
    std::vector<std::shared_ptr<Exchange>> exchanges_;
    std::vector<int> open_;
    // Connection threads; a finished one is joined at the serving thread's next turn.
    struct Served {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Served> served_;
    int connections_ = 0;
    bool stopping_ = false;
    std::atomic<int> listening_{1};  // what the test asked for; the serving thread follows
    std::thread thread_;
};

}  // namespace testpeers
