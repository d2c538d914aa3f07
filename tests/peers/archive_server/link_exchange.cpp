#include "tests/peers/archive_server/link_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/blob/blob.h"
#include "foundation/header/header.h"
#include "foundation/header/operation_codes.h"
#include "platform/core/utf16.h"

namespace testpeers {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMaxReply = 16u * 1024 * 1024;
constexpr int32_t kNoCommand = 1;
// The longest a get-command request is held, whatever the client asks.
constexpr int32_t kMaxHoldMs = 5000;

// Blob is the foundation's type here; LinkExchange::Blob, a name with bytes, is in scope only
// inside that class. A std::exception becomes false like a failed parse, and Serve then ends the
// connection.
bool ParseHeader(const ArchiveServerPeer::Frame& frame, CHeader* header) {
    Blob blob;
    try {
        BYTE* bytes = blob.mpoReserve(static_cast<DWORD>(frame.body.size()));
        std::memcpy(bytes, frame.body.data(), frame.body.size());
        blob.size = static_cast<DWORD>(frame.body.size());
        return header->mbReadFromBlob(blob);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

LinkExchange::LinkExchange(std::string folder) : folder_(std::move(folder)) {
    // An empty folder name turns off all file work. Otherwise the subfolders are made up front;
    // existing ones are accepted, but a failure throws out of the constructor.
    if (folder_.empty()) return;
    for (const char* sub : {"commands", "served", "replies", "vaults"}) fs::create_directories(fs::path(folder_) / sub);
}

bool LinkExchange::Handles(int32_t operation) const {
    return operation == Op_SCLogin || operation == Op_SCAddVaultListeners || operation == Op_SCGetDbServerCmd ||
           operation == Op_SCReturnDbServerCmd;
}

void LinkExchange::SetLogOn(LogOn mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    logOn_ = mode;
}

void LinkExchange::SetCommands(Commands mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_ = mode;
}

void LinkExchange::QueueCommand(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(Blob{name, bytes});
}

int LinkExchange::LogOns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logOns_;
}

std::vector<std::wstring> LinkExchange::VaultLists() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vaultLists_;
}

std::vector<LinkExchange::Blob> LinkExchange::Replies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
}

// The three waits share changed_ with different conditions, which is why Serve uses notify_all. A
// count already reached returns true at once; a timeout returns false.
bool LinkExchange::WaitForLogOns(int count, int seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return logOns_ >= count; });
}

bool LinkExchange::WaitForVaultLists(size_t count, int seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return vaultLists_.size() >= count; });
}

bool LinkExchange::WaitForReplies(size_t count, int seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return replies_.size() >= count; });
}

void LinkExchange::ReadFolderControl() {
    if (folder_.empty()) return;
    std::ifstream control(fs::path(folder_) / "control");
    std::string what, mode;
    while (control >> what >> mode) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (what == "logon") {
            if (mode == "accept") logOn_ = LogOn::kAccept;
            else if (mode == "refuse") logOn_ = LogOn::kRefuse;
            else if (mode == "close") logOn_ = LogOn::kClose;
            else if (mode == "stall") logOn_ = LogOn::kStall;
        } else if (what == "commands") {
            if (mode == "serve") commands_ = Commands::kServe;
            else if (mode == "none") commands_ = Commands::kNone;
            else if (mode == "close") commands_ = Commands::kClose;
            else if (mode == "stall") commands_ = Commands::kStall;
            else if (mode == "drip") commands_ = Commands::kDrip;
        }
    }
}

bool LinkExchange::TakeCommand(Blob* command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queued_.empty()) {
            *command = std::move(queued_.front());
            queued_.pop_front();
            return true;
        }
    }
    if (folder_.empty()) return false;
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(folder_) / "commands", error)) {
        // Skipping dot names lets another process write a blob under a temporary name and rename
        // it when complete.
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    }
    // Names compare by character, not by number: cmd10 is served before cmd9.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        // The contents are read before the move. If another connection moved the file first, the
        // rename fails and whatever was read here is dropped.
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // The rename decides which connection serves a file that two see at once.
        if (fs::rename(file, fs::path(folder_) / "served" / file.filename(), error), error) continue;
        *command = Blob{file.filename().string(), bytes.str()};
        return true;
    }
    return false;
}

void LinkExchange::WriteFile(const std::string& folder, const std::string& name, const std::string& bytes) const {
    if (folder_.empty()) return;
    fs::path target = fs::path(folder_) / folder / name;
    // The temporary file sits beside its target so that the rename stays within one folder: 0007
    // is first written as .0007.tmp. The inner block closes the stream, so the bytes are flushed
    // before the rename.
    fs::path temporary = fs::path(folder_) / folder / ("." + name + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::error_code error;
    fs::rename(temporary, target, error);
}

bool LinkExchange::Serve(ArchiveServerPeer::Connection& connection, const ArchiveServerPeer::Frame& frame) {
    CHeader header;
    if (!ParseHeader(frame, &header)) return false;
    ReadFolderControl();
    switch (header.operation) {
        case Op_SCLogin: {
            LogOn mode;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                mode = logOn_;
            }
            if (mode == LogOn::kClose) return false;
            if (mode == LogOn::kStall) {
                connection.Stall();
                return false;
            }
            if (mode == LogOn::kRefuse) return connection.WriteStatus(kRefusedStatus);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++logOns_;
            }
            changed_.notify_all();
            return connection.WriteStatus(0);
        }
        case Op_SCAddVaultListeners: {
            std::wstring list = header.auxText1.GetString();
            size_t number;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                vaultLists_.push_back(list);
                number = vaultLists_.size();
            }
            char name[16];
            std::snprintf(name, sizeof(name), "%04zu", number);
            WriteFile("vaults", name, platform::ToUtf8(list));
            changed_.notify_all();
            return connection.WriteStatus(0);
        }
        case Op_SCGetDbServerCmd: {
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(std::clamp<int32_t>(header.auxInt1, 0, kMaxHoldMs));
            for (;;) {
                Commands mode;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    mode = commands_;
                }
                if (mode == Commands::kClose) return false;
                if (mode == Commands::kStall) {
                    connection.Stall();
                    return false;
                }
                if (mode == Commands::kDrip) {
                    uint32_t length = kDripLength;
                    return connection.WriteStatus(0) && connection.Write(&length, sizeof(length)) &&
                           connection.Drip(std::string(kDripLength, 'd'), kDripIntervalMs);
                }
                // A client that went while its request was held must not take a command
                // queued for the next one.
                if (connection.ClientGone()) return false;
                Blob command;
                if (mode == Commands::kServe && TakeCommand(&command)) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        pending_[frame.id] = command.name;
                    }
                    uint32_t length = static_cast<uint32_t>(command.bytes.size());
                    return connection.WriteStatus(0) && connection.Write(&length, sizeof(length)) &&
                           connection.Write(command.bytes.data(), command.bytes.size());
                }
                if (connection.Stopping() || std::chrono::steady_clock::now() >= until) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ReadFolderControl();
            }
            return connection.WriteStatus(kNoCommand);
        }
        case Op_SCReturnDbServerCmd: {
            uint32_t length = static_cast<uint32_t>(header.auxInt1);
            if (header.auxInt1 < 0 || length > kMaxReply) return false;
            std::string bytes(length, '\0');
            if (length > 0 && !connection.Read(bytes.data(), length)) return false;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto found = pending_.find(frame.id);
                if (found != pending_.end()) {
                    name = found->second;
                    pending_.erase(found);
                } else {
                    name = "unrequested-" + std::to_string(replies_.size() + 1);
                }
            }
            WriteFile("replies", name, bytes);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                replies_.push_back(Blob{name, bytes});
            }
            changed_.notify_all();
            return connection.WriteStatus(0);
        }
        default:
            return false;
    }
}

}  // namespace testpeers
