#pragma once
// The link class behind archive_server_channel.h: one TCP link, the requests of the protocol
// described there, and the error info of every failure.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/socket/win_socket.h"
#include "platform/com/error_info.h"
#include "platform/com/server/server_object.h"
#include "suite/archivelink/archive_server_channel.h"

namespace archivelink {

class ChannelObject final
    : public platform::ServerObject<IArchiveServerChannel, IArchiveServerChannelAbort, ISupportErrorInfo> {
public:
    static constexpr int kConnectTimeoutSeconds = 5;
    static constexpr int kTransferTimeoutSeconds = 10;
    static constexpr LONG kCommandWaitMs = 1000;
    static constexpr DWORD kMaxCommandLength = 16u * 1024 * 1024;

    ChannelObject();

    HRESULT Connect(BSTR address, LONG port) override;
    HRESULT SetVaults(BSTR vaultList) override;
    HRESULT IsConnected() override;
    HRESULT GetCommand(SAFEARRAY** command) override;
    HRESULT ReturnResult(SAFEARRAY* reply) override;
    HRESULT Abort() override;

private:
    ~ChannelObject() override;

    // Closes the link and reports `cause` for this link's server.
    HRESULT Fail(HRESULT hr, const std::wstring& cause);
    // Sends one request and reads its status; false after a failure (already reported).
    bool Request(LONG operation, const std::wstring& text, LONG number, const GUID* id, const BYTE* body,
                 DWORD bodyLength, int answerTimeoutSeconds, LONG* status, HRESULT* failure);
    HRESULT NotLoggedOn();
    HRESULT Aborted();
    bool mbAborted() const { return aborted_.load(std::memory_order_acquire); }
    // Replaces the link's socket (the old one closed) under socketLock_.
    void mvSetSocket(std::unique_ptr<CWinSocket> socket);

    std::atomic<bool> aborted_{false};
    // Guards the socket_ pointer against Abort on another thread; the owner's thread uses the
    // socket itself without it (the socket layer's abort may cross a wait under way).
    std::mutex socketLock_;
    std::unique_ptr<CWinSocket> socket_;
    std::wstring server_;
    LONG port_ = 0;
    bool commandWaiting_ = false;
    GUID commandId_{};
};

}  // namespace archivelink
