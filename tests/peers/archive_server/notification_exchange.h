#pragma once
// The notification exchange for the test archive server: a framed operation header with
// operation 115 (Op_BNAddEvent) is answered with a 32-bit header status; unless that status
// is negative, the client then sends the 536-byte notification record and gets it back with
// the reply status at offset 532.
//
// Every exchange is recorded. The script chooses, exchange by exchange, the two statuses and
// whether the peer answers, closes the connection or stalls at the frame, or closes or sends
// garbage in place of its reply; without a script entry it answers 0 and 0. With a folder,
// every notification received is also appended as one line "vault<TAB>type<TAB>param1<TAB>
// param2" (UTF-8) to FOLDER/notifications, for a test or a script in another process.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/archive_server/archive_server_peer.h"

namespace testpeers {

class NotificationExchange final : public ArchiveServerPeer::Exchange {
public:
    enum class Then {
        kAnswer,         // the exchange as the protocol has it
        kCloseAtFrame,   // the connection is closed once the header frame has arrived
        kStallAtFrame,   // ... left unanswered until the peer stops
        kCloseAtRecord,  // the header is answered, the record read, then the connection closed
        kGarbageReply,   // the header is answered, the record read, then 5 bytes and a close
    };
    struct Answer {
        int32_t headerStatus = 0;
        int32_t replyStatus = 0;
        Then then = Then::kAnswer;
    };
    struct Record {
        std::string frame;     // the whole framed header as received
        std::string record;    // the 536 bytes, empty when none came
        std::u16string vault;  // the record's vault units up to the first zero
        int32_t type = 0;
        int32_t param1 = 0;
        int32_t param2 = 0;
        int32_t reserved = 0;
        int32_t status = 0;
    };

    explicit NotificationExchange(std::string folder = std::string());

    bool Handles(int32_t operation) const override { return operation == 115; }
    bool Serve(ArchiveServerPeer::Connection& connection, const ArchiveServerPeer::Frame& frame) override;

    void Script(std::vector<Answer> answers);
    // Waits (up to 10 s) until `count` exchanges have begun; false when they did not.
    bool WaitForExchanges(size_t count);
    std::vector<Record> Exchanges() const;
    // The exchanges whose record arrived, in order.
    std::vector<Record> Notifications() const;

private:
    std::string folder_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Answer> script_;
    std::vector<Record> exchanges_;
};

// A test archive server that answers notifications.
struct NotificationServer {
    ArchiveServerPeer peer;
    std::shared_ptr<NotificationExchange> exchange = std::make_shared<NotificationExchange>();
    NotificationServer() { peer.AddExchange(exchange); }
    uint16_t Port() const { return peer.Port(); }
};

}  // namespace testpeers
