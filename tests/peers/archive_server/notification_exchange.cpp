/*
 * Answers each notification in two steps, a status for the header and then the client's own record
 * sent back, with a scripted answer able to break off at either step. Serve adds an entry to
 * exchanges_ when the frame arrives and fills in the rest once the record has been read, so a test
 * can see an entry half filled.
 */
#include "tests/peers/archive_server/notification_exchange.h"

#include <fstream>

#include "platform/core/utf16.h"

namespace testpeers {

namespace {

constexpr size_t kRecordSize = 536;

// Little-endian whatever the host: 05 00 07 80 gives 0x80070005. The uint8_t cast keeps a byte
// above 7F from sign-extending over the higher bits.
int32_t Get32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return static_cast<int32_t>(v);
}

void Put32(std::string& bytes, size_t at, int32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
}

std::string Framed(const ArchiveServerPeer::Frame& frame) {
    // The eight zero bytes hold the places of marker and length, at 16 and 20 after the 16-byte
    // id.
    std::string bytes = frame.id + std::string(8, '\0') + frame.body;
    Put32(bytes, 16, frame.marker);
    Put32(bytes, 20, static_cast<int32_t>(frame.length));
    return bytes;
}

}  // namespace

NotificationExchange::NotificationExchange(std::string folder) : folder_(std::move(folder)) {}

void NotificationExchange::Script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Answer& a : answers) script_.push_back(a);
}

// Entries count from the frame's arrival, so the last one may still lack its record when this
// returns true.
bool NotificationExchange::WaitForExchanges(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return exchanges_.size() >= count; });
}

std::vector<NotificationExchange::Record> NotificationExchange::Exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

std::vector<NotificationExchange::Record> NotificationExchange::Notifications() const {
    std::vector<Record> result;
    for (Record& r : Exchanges())
        if (!r.record.empty()) result.push_back(r);
    return result;
}

bool NotificationExchange::Serve(ArchiveServerPeer::Connection& connection, const ArchiveServerPeer::Frame& frame) {
    Answer answer;
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
        }
        Record record;
        record.frame = Framed(frame);
        exchanges_.push_back(record);
        // An index is kept, not a reference, since other connections may grow the vector and move
        // its elements while the lock is released for the read.
        index = exchanges_.size() - 1;
    }
    changed_.notify_all();
    if (answer.then == Then::kCloseAtFrame) return false;
    if (answer.then == Then::kStallAtFrame) {
        connection.Stall();
        return false;
    }
    if (!connection.WriteStatus(answer.headerStatus)) return false;
    if (answer.headerStatus < 0) return true;

    std::string bytes(kRecordSize, '\0');
    if (!connection.Read(bytes.data(), kRecordSize)) return false;
    Record received;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record& r = exchanges_[index];
        r.record = bytes;
        r.reserved = Get32(bytes, 0);
        // The vault field holds up to 257 units in bytes 4 to 517; a name that fills it has no
        // closing zero.
        for (size_t i = 0; i < 257; ++i) {
            char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(bytes[4 + 2 * i]) |
                                                  static_cast<uint8_t>(bytes[5 + 2 * i]) << 8);
            if (unit == 0) break;
            r.vault.push_back(unit);
        }
        r.type = Get32(bytes, 520);
        r.param1 = Get32(bytes, 524);
        r.param2 = Get32(bytes, 528);
        r.status = Get32(bytes, 532);
        received = r;
        if (!folder_.empty()) {
            // Appending under the lock keeps lines from different connections apart.
            std::ofstream out(folder_ + "/notifications", std::ios::app);
            out << platform::ToUtf8(platform::FromUtf16(r.vault)) << '\t' << r.type << '\t' << r.param1 << '\t'
                << r.param2 << '\n';
        }
    }
    changed_.notify_all();
    if (answer.then == Then::kCloseAtRecord) return false;
    if (answer.then == Then::kGarbageReply) {
        connection.Write("\x01\x02\x03\x04\x05", 5);
        return false;
    }
    // Only the status changes in the echoed record; the recorded copy keeps the value the client
    // sent.
    Put32(bytes, 532, answer.replyStatus);
    return connection.Write(bytes.data(), kRecordSize);
}

}  // namespace testpeers
