#pragma once
// The archive-server link's exchanges for the test archive server (the protocol is described
// in suite/archivelink/archive_server_channel.h): log-on, vault list, get command and return
// of a reply. It records every log-on, vault list and reply, serves queued command blobs, and
// can refuse log-ons, close or stall the connection, or answer "no command", on request.
//
// With a folder, the exchange also works through files there, so that a test or a script in
// another process can steer it:
//   control        lines "logon accept|refuse|close|stall" and "commands serve|none|close|stall|drip",
//                  read at every request (a missing file or line leaves the mode as set)
//   commands/      command blobs, served in name order; a served file moves to served/
//   replies/NAME   the reply to command NAME
//   vaults/NNNN    every vault list received, numbered from 0001, as the client sent it (UTF-8)
// Files are written whole (a temporary name, then a rename).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/archive_server/archive_server_peer.h"

namespace testpeers {

class LinkExchange final : public ArchiveServerPeer::Exchange {
public:
    enum class LogOn { kAccept, kRefuse, kClose, kStall };
    // kDrip answers a command request with status 0 and a length of kDripLength, then sends
    // the command one byte every kDripIntervalMs.
    enum class Commands { kServe, kNone, kClose, kStall, kDrip };
    static constexpr uint32_t kDripLength = 1000;
    static constexpr int kDripIntervalMs = 1000;
    struct Blob {
        std::string name;
        std::string bytes;
    };

    // The status a refused log-on gets (E_ACCESSDENIED).
    static constexpr int32_t kRefusedStatus = static_cast<int32_t>(0x80070005u);

    explicit LinkExchange(std::string folder = std::string());

    bool Handles(int32_t operation) const override;
    bool Serve(ArchiveServerPeer::Connection& connection, const ArchiveServerPeer::Frame& frame) override;

    void SetLogOn(LogOn mode);
    void SetCommands(Commands mode);
    // Queues a command blob; its reply is recorded under `name`.
    void QueueCommand(const std::string& name, const std::string& bytes);

    int LogOns() const;
    std::vector<std::wstring> VaultLists() const;
    std::vector<Blob> Replies() const;
    // Each waits up to `seconds` until the count is reached.
    bool WaitForLogOns(int count, int seconds = 10) const;
    bool WaitForVaultLists(size_t count, int seconds = 10) const;
    bool WaitForReplies(size_t count, int seconds = 10) const;

private:
    void ReadFolderControl();
    bool TakeCommand(Blob* command);
    void WriteFile(const std::string& folder, const std::string& name, const std::string& bytes) const;

    std::string folder_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    LogOn logOn_ = LogOn::kAccept;
    Commands commands_ = Commands::kServe;
    std::deque<Blob> queued_;
    std::map<std::string, std::string> pending_;  // get-command id -> name of the command served
    int logOns_ = 0;
    std::vector<std::wstring> vaultLists_;
    std::vector<Blob> replies_;
};

}  // namespace testpeers
