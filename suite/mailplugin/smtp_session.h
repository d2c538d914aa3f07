#pragma once
// One SMTP session over libcurl: Open connects (TLS and login as the settings say) and checks
// the server with NOOP; each Send then hands one message over on the same connection, which
// libcurl opens again by itself when the server closed it meanwhile. Every wait is bounded
// (10 s to connect, 30 s for each server reply, 30 s of a stalled transfer), so no call hangs
// on a silent server.
// After a failure LastError() holds the server's last refusal and libcurl's account of the
// failure; it never holds the login or the password. One thread uses an object.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/wintypes.h"
#include "suite/mailplugin/smtp_settings.h"

class SmtpSession {
public:
    SmtpSession();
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

private:
    HRESULT Perform();
    void Close();
    void TakeReplyLines(const char* data, size_t size);
    friend struct SmtpSessionCallbacks;

    void* curl_ = nullptr;
    bool open_ = false;
    char errorBuffer_[256] = {};
    std::string reply_;         // the server's last refusal (4xx or 5xx reply)
    std::string replyPending_;  // lines of a reply whose last line has not come yet
    std::wstring lastError_;
};
