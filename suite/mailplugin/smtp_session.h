#pragma once
// One SMTP session over libcurl: Open connects (TLS and login as the settings say) and checks
// the server with NOOP; each Send then hands one message over on the same connection, which
// libcurl opens again by itself when the server closed it meanwhile. Every wait is bounded
// (10 s to connect, 30 s for each server reply, 30 s of a stalled transfer), and each call as
// a whole by its deadline (SmtpExchangeLimits), so no call hangs on a silent or dripping
// server.
// After a failure LastError() holds the server's last refusal and libcurl's account of the
// failure; it never holds the login or the password. One thread uses an object, but for
// Abort, which any thread may call at any time.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/wintypes.h"
#include "suite/mailplugin/smtp_settings.h"

// The deadlines of one call, each for the call as a whole, however the server paces its
// replies: Open's, and Send's, which grows with the message by the time it takes at the
// slowest link that is still served.
struct SmtpExchangeLimits {
    static constexpr long kOpenDeadlineMs = 60000;
    static constexpr long kSendDeadlineMs = 60000;
    static constexpr long kSlowestLinkBytesPerSecond = 8192;

    long openDeadlineMs = kOpenDeadlineMs;
    long sendDeadlineMs = kSendDeadlineMs;
    long slowestLinkBytesPerSecond = kSlowestLinkBytesPerSecond;
};

class SmtpSession {
public:
    explicit SmtpSession(SmtpExchangeLimits limits = {});
    ~SmtpSession();
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    // Closes a session that is open, then opens one. `password` is used only with a login
    // (settings.user not empty); `caFile` replaces the system's certificate authorities when
    // not empty. S_OK, or a failure code with LastError() set.
    HRESULT Open(const SmtpSettings& settings, std::wstring_view password, const std::wstring& caFile);
    bool IsOpen() const { return open_; }

    // Sends `message` (the text after DATA, CR LF lines) from `mailFrom` ("" for the null
    // sender) to every one of `recipients`. S_OK only when the server took every recipient and
    // the message; otherwise nothing is sent and LastError() is set.
    HRESULT Send(const std::string& mailFrom, const std::vector<std::string>& recipients, const std::string& message);

    // The failure of the last Open or Send, "" after a success.
    const std::wstring& LastError() const { return lastError_; }

    // From any thread: the Open or Send under way ends at once (its socket is shut down, and
    // libcurl's progress check, about once a second, covers the moments without one), and
    // every later one, with E_ABORT.
    void Abort();
    bool Aborted() const { return aborted_.load(std::memory_order_acquire); }

private:
    HRESULT Perform(long deadlineMs);
    void Close();
    // shutdown(2) of the socket libcurl uses now, if any.
    void ShutSocket(int how);
    void TakeReplyLines(const char* data, size_t size);
    friend struct SmtpSessionCallbacks;

    SmtpExchangeLimits limits_;
    std::atomic<bool> aborted_{false};
    // The socket libcurl uses now (-1: none), for Abort to shut down; guarded by socketLock_
    // so that libcurl's close cannot free the descriptor under a shutdown.
    std::mutex socketLock_;
    int socket_ = -1;
    void* curl_ = nullptr;
    bool open_ = false;
    char errorBuffer_[256] = {};
    std::string reply_;         // the server's last refusal (4xx or 5xx reply)
    std::string replyPending_;  // lines of a reply whose last line has not come yet
    std::wstring lastError_;
};
