#include "suite/mailplugin/smtp_session.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kReplyTimeoutSeconds = 30;
// A transfer that moves less than one byte a second for this long is given up.
constexpr long kStallSeconds = 30;
constexpr size_t kMaxReply = 2000;

// The bytes of one message being uploaded.
struct Upload {
    const std::string* text;
    size_t offset = 0;
};

HRESULT ResultOf(CURLcode code) {
    switch (code) {
        case CURLE_OK: return S_OK;
        case CURLE_LOGIN_DENIED: return E_ACCESSDENIED;
        case CURLE_OPERATION_TIMEDOUT: return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        case CURLE_OUT_OF_MEMORY: return E_OUTOFMEMORY;
        case CURLE_ABORTED_BY_CALLBACK: return E_ABORT;
        default: return E_FAIL;
    }
}

std::string Bracketed(const std::string& address) { return "<" + address + ">"; }

constexpr wchar_t kAbortedText[] = L"The SMTP exchange was aborted: the caller is stopping.";

// Send's deadline: its base plus the message's time at the slowest link served, at most what
// libcurl can take.
long SendDeadlineMs(const SmtpExchangeLimits& limits, size_t messageBytes) {
    const int64_t rate = std::max<long>(limits.slowestLinkBytesPerSecond, 1);
    const int64_t transfer = static_cast<int64_t>(std::min<size_t>(messageBytes, INT64_MAX / 1000)) * 1000 / rate;
    return static_cast<long>(std::min<int64_t>(static_cast<int64_t>(limits.sendDeadlineMs) + transfer, LONG_MAX));
}

}  // namespace

struct SmtpSessionCallbacks {
    // Only what the server sends is kept: the client's own lines would show the login.
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        if (type == CURLINFO_HEADER_IN) static_cast<SmtpSession*>(self)->TakeReplyLines(data, size);
        return 0;
    }
    static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
        Upload* upload = static_cast<Upload*>(user);
        size_t n = std::min(size * count, upload->text->size() - upload->offset);
        std::copy_n(upload->text->data() + upload->offset, n, buffer);
        upload->offset += n;
        return n;
    }
    // Replies to NOOP carry no data for us.
    static size_t OnWrite(char*, size_t size, size_t count, void*) { return size * count; }
    // libcurl asks about once a second while it waits, and more often while bytes move;
    // non-zero ends the exchange with CURLE_ABORTED_BY_CALLBACK.
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<SmtpSession*>(self)->Aborted() ? 1 : 0;
    }
    // The session's socket is made and closed here, so that Abort knows which one to shut
    // down: some waits of libcurl (the reply to the message's data) never ask the progress
    // check.
    static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        SmtpSession* self = static_cast<SmtpSession*>(user);
        std::lock_guard<std::mutex> lock(self->socketLock_);
        if (self->Aborted()) return CURL_SOCKET_BAD;
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd >= 0) self->socket_ = fd;
        return fd >= 0 ? fd : CURL_SOCKET_BAD;
    }
    static int OnCloseSocket(void* user, curl_socket_t fd) {
        SmtpSession* self = static_cast<SmtpSession*>(user);
        std::lock_guard<std::mutex> lock(self->socketLock_);
        if (self->socket_ == fd) self->socket_ = -1;
        return ::close(fd);
    }
};

void SmtpSession::Abort() {
    aborted_.store(true, std::memory_order_release);
    ShutSocket(SHUT_RDWR);
}

void SmtpSession::ShutSocket(int how) {
    std::lock_guard<std::mutex> lock(socketLock_);
    if (socket_ >= 0) ::shutdown(socket_, how);
}

SmtpSession::SmtpSession(SmtpExchangeLimits limits) : limits_(limits) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SmtpSession::~SmtpSession() { Close(); }

void SmtpSession::Close() {
    // Cleaning up the handle ends its connection with QUIT. Its reply is not waited for (the
    // read side is shut first): a server that stalls there would hold the caller for the
    // whole reply time-out.
    if (curl_) {
        ShutSocket(SHUT_RD);
        curl_easy_cleanup(static_cast<CURL*>(curl_));
    }
    curl_ = nullptr;
    open_ = false;
}

void SmtpSession::TakeReplyLines(const char* data, size_t size) {
    std::string_view text(data, size);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!replyPending_.empty()) replyPending_ += '\n';
        replyPending_.append(line.substr(0, kMaxReply));
        if (replyPending_.size() > kMaxReply) replyPending_.resize(kMaxReply);
        // "250-..." continues a reply, "250 ..." (or a bare code) ends it. Only a refusal
        // (4xx, 5xx) is kept: after one, the reply to the closing QUIT would hide it.
        if (line.size() < 4 || line[3] != '-') {
            if (replyPending_[0] == '4' || replyPending_[0] == '5') reply_ = std::move(replyPending_);
            replyPending_.clear();
        }
    }
}

HRESULT SmtpSession::Perform(long deadlineMs) {
    CURL* curl = static_cast<CURL*>(curl_);
    errorBuffer_[0] = 0;
    reply_.clear();
    replyPending_.clear();
    if (Aborted()) {
        lastError_ = kAbortedText;
        return E_ABORT;
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, deadlineMs);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        lastError_.clear();
        return S_OK;
    }
    // A shut-down socket fails the exchange in whatever way its phase reports a lost link.
    if (code == CURLE_ABORTED_BY_CALLBACK || Aborted()) {
        lastError_ = kAbortedText;
        return E_ABORT;
    }
    // Without a refusal of the server, or after a time-out, the exchange stopped midway and the
    // connection is in no known state: it is shut, so that the next call opens a new one (and
    // the closing QUIT fails at once) rather than read the late replies of this one.
    if (reply_.empty() || code == CURLE_OPERATION_TIMEDOUT) ShutSocket(SHUT_RDWR);
    std::string account = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code);
    std::string text = reply_.empty() ? account : reply_ + " (" + account + ")";
    lastError_ = platform::FromUtf8(text);
    return ResultOf(code);
}

HRESULT SmtpSession::Open(const SmtpSettings& settings, std::wstring_view password, const std::wstring& caFile) {
    Close();
    if (Aborted()) {
        lastError_ = kAbortedText;
        return E_ABORT;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        lastError_ = L"The SMTP client could not be made (out of memory).";
        return E_OUTOFMEMORY;
    }
    curl_ = curl;
    const bool ipv6 = settings.server.find(L':') != std::wstring::npos;
    std::string host = platform::ToUtf8(settings.server);
    if (ipv6) host = "[" + host + "]";
    std::string url = std::string(settings.security == SmtpSecurity::Tls ? "smtps://" : "smtp://") + host + ":" +
                      std::to_string(settings.port);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &SmtpSessionCallbacks::OnDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &SmtpSessionCallbacks::OnWrite);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &SmtpSessionCallbacks::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &SmtpSessionCallbacks::OnOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &SmtpSessionCallbacks::OnCloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    // STARTTLS must succeed before anything else is sent: a server (or a man in the middle)
    // that does not offer it gets no login and no mail.
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     settings.security == SmtpSecurity::None ? static_cast<long>(CURLUSESSL_NONE)
                                                             : static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        std::string file = platform::ToUtf8(caFile);
        curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str());
    }
    if (!settings.user.empty()) {
        std::string user = platform::ToUtf8(settings.user);
        // Made at its final size, so wiping it leaves no copy behind; libcurl keeps its own.
        std::string secret = platform::ToUtf8(password);
        platform::WipeOnExit wipeSecret(secret);
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, secret.c_str());
    }
    // NOOP after EHLO, STARTTLS and AUTH: the server has then taken all of the session's set-up.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    HRESULT hr = Perform(limits_.openDeadlineMs);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (FAILED(hr)) {
        std::wstring error = lastError_;
        Close();
        lastError_ = std::move(error);
        return hr;
    }
    open_ = true;
    return S_OK;
}

HRESULT SmtpSession::Send(const std::string& mailFrom, const std::vector<std::string>& recipients,
                          const std::string& message) {
    if (Aborted()) {
        lastError_ = kAbortedText;
        return E_ABORT;
    }
    if (!open_) {
        lastError_ = L"No SMTP session is open.";
        return E_UNEXPECTED;
    }
    CURL* curl = static_cast<CURL*>(curl_);
    curl_slist* list = nullptr;
    for (const std::string& r : recipients) {
        curl_slist* grown = curl_slist_append(list, Bracketed(r).c_str());
        if (!grown) {
            curl_slist_free_all(list);
            lastError_ = L"Out of memory while the recipients were listed.";
            return E_OUTOFMEMORY;
        }
        list = grown;
    }
    Upload upload{&message};
    std::string from = Bracketed(mailFrom);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, list);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &SmtpSessionCallbacks::OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    HRESULT hr = Perform(SendDeadlineMs(limits_, message.size()));
    // The handle must not keep pointers to what goes out of scope here.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_slist_free_all(list);
    // An aborted exchange leaves the server midway: the session is not used again.
    if (hr == E_ABORT) Close();
    return hr;
}
