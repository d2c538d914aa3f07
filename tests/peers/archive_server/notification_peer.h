#pragma once
// The notification side of a test archive server on loopback. Each connection (served on a
// thread of its own, so several clients may stay connected) carries notification exchanges:
// the client sends a framed operation header (16-byte id, marker -1, 32-bit length, the
// serialised header), the peer answers a 32-bit header status; unless that status is
// negative, the client sends the 536-byte notification record and the peer sends it back with
// its reply status at offset 532.
//
// Every exchange is recorded. The script chooses, exchange by exchange, the two statuses and
// whether the peer answers, closes or resets the connection, stalls, or sends garbage in place
// of its reply; without a script entry it answers 0 and 0.
//
// All calls may be made from the test's thread while the peer serves.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

class NotificationPeer {
public:
    enum class Then {
        kAnswer,        // the exchange as the protocol has it
        kCloseAtFrame,  // the connection is closed once the header frame has arrived
        kResetAtFrame,  // ... reset
        kStallAtFrame,  // ... left unanswered until the peer stops
        kCloseAtRecord, // the header is answered, the record read, then the connection closed
        kGarbageReply,  // the header is answered, the record read, then 5 bytes and a close
    };
    struct Answer {
        int32_t headerStatus = 0;
        int32_t replyStatus = 0;
        Then then = Then::kAnswer;
    };
    struct Exchange {
        int connection = 0;      // 1 for the first connection accepted
        std::string frame;       // the whole framed header as received
        std::string record;      // the 536 bytes, empty when none came
        std::u16string vault;    // the record's vault units up to the first zero
        int32_t type = 0;
        int32_t param1 = 0;
        int32_t param2 = 0;
        int32_t reserved = 0;
        int32_t status = 0;
    };

    NotificationPeer();
    ~NotificationPeer();
    NotificationPeer(const NotificationPeer&) = delete;
    NotificationPeer& operator=(const NotificationPeer&) = delete;

    uint16_t Port() const { return port_; }
    void Script(std::vector<Answer> answers);
    // Waits (up to 10 s) until `count` exchanges have begun; false when they did not.
    bool WaitForExchanges(size_t count);
    std::vector<Exchange> Exchanges() const;
    // Exchanges whose record arrived, in order.
    std::vector<Exchange> Notifications() const;
    int Connections() const;
    // No more connections: a connect is refused from now on.
    void StopListening();

private:
    void Serve();
    void ServeConnection(int fd, int number);
    bool ReadExactly(int fd, void* buffer, size_t length);
    bool Stopping();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Answer> script_;
    std::vector<Exchange> exchanges_;
    int connections_ = 0;
    bool stopping_ = false;
    bool listening_ = true;
    std::thread thread_;
    std::vector<std::thread> connectionThreads_;
};

}  // namespace testpeers
