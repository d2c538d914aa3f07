#pragma once
// The reflection mode of the test archive server: it takes every header that no other exchange
// answers (the reflected commands), records it byte for byte as the client framed it, and
// answers it with the statuses of a script, then keeps the connection, closes it or stalls.
// (The program also refuses connections while its folder holds a file "refuse".)
//
// The script is one line per header, in the order the headers arrive; once past its last
// line, the last line answers every further header; without a script every header gets 0.
// A line is statuses and an optional last word keep|close|stall (keep when missing). A
// status is a number (decimal or 0x hex) or one of the words ok (0), busy (0x80040426),
// pending (0x00040400) and fail (0x80004005).
//
// With a folder, it also works through files there, for a test or a script in another process:
//   reflection     the script, read again at every header
//   reflected/NNNN every header received, numbered from 0001, as framed (id, marker, length,
//                  serialised header)
// Files are written whole (a temporary name, then a rename).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/archive_server/archive_server_peer.h"

namespace testpeers {

class ReflectionExchange final : public ArchiveServerPeer::Exchange {
public:
    struct Answer {
        std::vector<int32_t> statuses;
        ArchiveServerPeer::Then then = ArchiveServerPeer::Then::kKeepOpen;
    };

    explicit ReflectionExchange(std::string folder = std::string());

    // Every operation: add this exchange after those it must not shadow.
    bool Handles(int32_t) const override { return true; }
    bool Serve(ArchiveServerPeer::Connection& connection, const ArchiveServerPeer::Frame& frame) override;

    // The script in memory (a folder's "reflection" file, when there is one, replaces it).
    void SetScript(std::vector<Answer> script);
    // One line of the script; false for a line that does not parse.
    static bool ParseLine(const std::string& line, Answer* answer);

    // The headers received, as framed.
    std::vector<std::string> Headers() const;
    bool WaitForHeaders(size_t count, int seconds = 10) const;

private:
    Answer AnswerFor(size_t index);

    std::string folder_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Answer> script_;
    std::vector<std::string> headers_;
};

}  // namespace testpeers
