#include "tests/peers/archive_server/reflection_exchange.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testpeers {

namespace fs = std::filesystem;

namespace {

// Each early return uses the comma operator to store the status and then yield true.
bool ParseStatus(const std::string& word, int32_t* status) {
    if (word == "ok") return *status = 0, true;
    if (word == "busy") return *status = static_cast<int32_t>(0x80040426u), true;
    if (word == "pending") return *status = 0x00040400, true;
    if (word == "fail") return *status = static_cast<int32_t>(0x80004005u), true;
    char* end = nullptr;
    // Values are read as unsigned, so 0x80004005 fits and turns into the negative status with the
    // same bits. "-1" wraps to a value above 32 bits and is refused.
    unsigned long long value = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0' || value > 0xFFFFFFFFull) return false;
    *status = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

}  // namespace

ReflectionExchange::ReflectionExchange(std::string folder) : folder_(std::move(folder)) {
    if (!folder_.empty()) fs::create_directories(fs::path(folder_) / "reflected");
}

// "busy 0 close" gives two statuses and a close; "close" alone gives none, so the client gets no
// answer at all. *answer is written only on success.
bool ReflectionExchange::ParseLine(const std::string& line, Answer* answer) {
    std::istringstream words(line);
    std::string word;
    Answer parsed;
    bool ended = false;
    while (words >> word) {
        if (ended) return false;  // nothing may follow the connection's word
        using Then = ArchiveServerPeer::Then;
        if (word == "keep" || word == "close" || word == "stall") {
            parsed.then = word == "keep" ? Then::kKeepOpen : word == "close" ? Then::kClose : Then::kStall;
            ended = true;
            continue;
        }
        int32_t status = 0;
        if (!ParseStatus(word, &status)) return false;
        parsed.statuses.push_back(status);
    }
    *answer = parsed;
    return true;
}

void ReflectionExchange::SetScript(std::vector<Answer> script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

ReflectionExchange::Answer ReflectionExchange::AnswerFor(size_t index) {
    std::vector<Answer> script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script = script_;
    }
    if (!folder_.empty()) {
        std::ifstream file(fs::path(folder_) / "reflection");
        if (file) {
            // A file that exists replaces the script in memory even when it holds no usable line;
            // the default answer then applies.
            script.clear();
            std::string line;
            while (std::getline(file, line)) {
                Answer answer;
                // ParseLine would accept a blank line as an answer without statuses, which would
                // leave the client waiting.
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                if (ParseLine(line, &answer)) {
                    script.push_back(answer);
                } else {
                    // The line is dropped, so the lines after it move up one header.
                    std::fprintf(stderr, "test archive server: reflection line not understood: %s\n", line.c_str());
                }
            }
        }
    }
    if (script.empty()) return Answer{{0}, ArchiveServerPeer::Then::kKeepOpen};
    // With three lines, indexes 0 to 2 get their own line and index 7 gets the third.
    return script[index < script.size() ? index : script.size() - 1];
}

bool ReflectionExchange::Serve(ArchiveServerPeer::Connection& connection, const ArchiveServerPeer::Frame& frame) {
    const std::string bytes = frame.Bytes();
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = headers_.size();
        headers_.push_back(bytes);
    }
    if (!folder_.empty()) {
        char name[24];
        std::snprintf(name, sizeof(name), "%04zu", index + 1);
        const fs::path target = fs::path(folder_) / "reflected" / name;
        const fs::path temporary = fs::path(folder_) / "reflected" / (std::string(".") + name + ".tmp");
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes;
        fs::rename(temporary, target);
    }
    changed_.notify_all();

    const Answer answer = AnswerFor(index);
    for (int32_t status : answer.statuses) {
        if (!connection.WriteStatus(status)) return false;
    }
    switch (answer.then) {
        case ArchiveServerPeer::Then::kKeepOpen: return true;
        case ArchiveServerPeer::Then::kStall: connection.Stall(); return false;
        default: return false;  // close
    }
    return false;
}

std::vector<std::string> ReflectionExchange::Headers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
}

// Counts every header since construction, so those that came before the call count too.
bool ReflectionExchange::WaitForHeaders(size_t count, int seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return headers_.size() >= count; });
}

}  // namespace testpeers
