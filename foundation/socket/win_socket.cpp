#include "foundation/socket/win_socket.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cwchar>
#include <string>

#include "foundation/errlog/err_log.h"
#include "foundation/socket/archive_server_settings.h"
#include "platform/sync/system_time.h"

namespace {

const wchar_t kUnknownHost[] = L"<unknown host>";
// A blocked send is tried again this often while its deadline has not passed.
constexpr int kSendRetryMs = 100;
// After "would block" from a call that the wait said could go on, the call is tried again
// once the socket is ready, within this wait.
constexpr int kWouldBlockWaitMs = 5000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The end of the innermost deadline scope of this thread; INT64_MAX for none.
thread_local int64_t tThreadDeadline = INT64_MAX;

CString Filled(const wchar_t* before, LPCWSTR text, const wchar_t* after) {
    CString message = before;
    message += text;
    message += after;
    return message;
}

}  // namespace

CWinSocket::CWinSocket() { m_addressText[0] = L'\0'; }

CWinSocket::~CWinSocket() = default;

void CWinSocket::mvRaise(const CString& message, HRESULT code, LPCWSTR method, int wsaError) {
    auto* error = new CWinSocketException(message, code, method);
    // The constructor took the thread's last error, which calls made while the message was built
    // may have changed; the number the caller saved replaces it.
    error->mvSetWsaError(wsaError);
    throw error;
}

CWinSocket::Deadline CWinSocket::moDeadlineInMs(int64_t timeoutMs) {
    Deadline own = timeoutMs < 0 ? kNoDeadline : NowMs() + timeoutMs;
    return std::min(own, tThreadDeadline);
}

CWinSocket::Deadline CWinSocket::moDeadlineIn(int timeoutSeconds) {
    return moDeadlineInMs(timeoutSeconds < 0 ? -1 : static_cast<int64_t>(timeoutSeconds) * 1000);
}

int CWinSocket::miWaitFor(SHORT events, Deadline deadline) {
    // In slices, so that an abort that no shutdown can wake (a connect under way) is seen soon.
    for (;;) {
        if (mbIsAborted()) {
            WSASetLastError(WSAEINTR);
            return SOCKET_ERROR;
        }
        int64_t left = deadline == kNoDeadline ? kAbortCheckMs : deadline - NowMs();
        if (left < 0) left = 0;
        WSAPOLLFD entry{m_socket, events, 0};
        int ready = WSAPoll(&entry, 1, static_cast<INT>(std::min<int64_t>(left, kAbortCheckMs)));
        if (ready > 0 && (entry.revents & POLLNVAL) != 0) {
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
        if (ready > 0 && mbIsAborted()) continue;
        if (ready != 0) return ready;
        if (left <= kAbortCheckMs && deadline != kNoDeadline && NowMs() >= deadline) return 0;
    }
}

void CWinSocket::mvSetHandle(SOCKET handle) {
    std::lock_guard<std::mutex> lock(m_handleLock);
    m_socket = handle;
}

void CWinSocket::mvAbort() {
    std::lock_guard<std::mutex> lock(m_handleLock);
    m_aborted.store(true, std::memory_order_release);
    // Wakes a wait for data or for room at once; the flag refuses what follows.
    if (m_socket != INVALID_SOCKET) winsock::shutdown(m_socket, SD_BOTH);
}

void CWinSocket::mvCreate(const ADDRINFOW* entry, bool blocking) {
    const wchar_t* method = L"CWinSocket::mvCreate";
    if (mbIsAborted()) {
        auto* refused = new CWinSocketException(L"Could not create socket.", WINSOCK_E_CREATE, method);
        refused->mvSetWsaError(WSAEINTR);
        throw refused;
    }
    mvSetHandle(winsock::socket(entry->ai_family, SOCK_STREAM, 0));
    if (m_socket == INVALID_SOCKET) throw new CWinSocketException(L"Could not create socket.", WINSOCK_E_CREATE, method);
    // The requests of the protocol go out in several writes before their answer is read; with
    // the send delay each later write would wait for the peer's delayed acknowledgement.
    const int noDelay = 1;
    winsock::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
    if (AdjustSendBufferSize()) {
        int size = SocketSendBufferSize();
        if (winsock::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size)) != 0) {
            throw new CWinSocketException(L"Could not adjust send buffer size for socket.", WINSOCK_E_CREATE, method);
        }
    }
    m_blocking = blocking;
    if (!blocking) {
        ULONG on = 1;
        if (ioctlsocket(m_socket, FIONBIO, &on) != 0) {
            throw new CWinSocketException(L"Could not make socket non-blocking.", WINSOCK_E_CREATE, method);
        }
    }
}

void CWinSocket::mvConnect(const ADDRINFOW* entry, bool log) {
    CWinSocketException* failure = mpoTryConnect(entry);
    if (failure == nullptr) return;
    // The exception is still owned here, so its text can be read for the log; after the throw it
    // belongs to the catcher.
    if (log) {
        wchar_t text[200];
        failure->mbGetErrorMessage(text, 200);
        ModuleErrLog().mvLog(text, failure->mhGetError(), failure->mpoGetFunctions());
    }
    throw failure;
}

CWinSocketException* CWinSocket::mpoTryConnect(const ADDRINFOW* entry) {
    const wchar_t* method = L"CWinSocket::mvConnect";
    int error = 0;
    for (int retries = 0;; ++retries) {
        if (mbIsAborted()) {
            error = WSAEINTR;
            break;
        }
        // A blocking socket connects without blocking too, so that an address that never
        // answers meets the connect time-out instead of the kernel's much longer one.
        bool wasBlocking = m_blocking;
        ULONG mode = 1;
        if (wasBlocking && ioctlsocket(m_socket, FIONBIO, &mode) != 0) {
            error = WSAGetLastError();
            break;
        }
        int result = winsock::connect(m_socket, entry->ai_addr, static_cast<int>(entry->ai_addrlen));
        error = result == 0 ? 0 : WSAGetLastError();
        bool timedOut = false;
        if (error == WSAEWOULDBLOCK) {
            int ready = miWaitFor(POLLWRNORM, moDeadlineIn(m_connectTimeoutSeconds));
            if (ready == 0) {
                timedOut = true;
            } else if (ready < 0) {
                error = WSAGetLastError();
            } else {
                // A failed connect makes the socket writable too; its outcome is in SO_ERROR.
                int pending = 0;
                int length = sizeof(pending);
                int got = winsock::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length);
                error = got != 0 ? WSAGetLastError() : pending;
            }
        }
        if (wasBlocking) {
            mode = 0;
            if (ioctlsocket(m_socket, FIONBIO, &mode) != 0 && error == 0) error = WSAGetLastError();
        }
        if (timedOut) {
            CString message = L"Timeout (";
            message += std::to_wstring(m_connectTimeoutSeconds).c_str();
            message += L" secs) occurred while connecting to ";
            message += mpoGetAddrInfoText(entry);
            message += L".";
            auto* late = new CWinSocketException(message, WINSOCK_E_CONNECT, method);
            late->mvSetWsaError(WSAETIMEDOUT);
            return late;
        }
        if (error == 0) return nullptr;
        if (error == WSAEADDRINUSE && retries < kMaxAddressInUseRetries) {
            mvCloseQuietly();
            Sleep(100);
            mvCreate(entry, true);
            continue;
        }
        break;
    }
    auto* failed = new CWinSocketException(Filled(L"Could not connect to ", mpoGetAddrInfoText(entry), L"."), WINSOCK_E_CONNECT, method);
    failed->mvSetWsaError(error);
    return failed;
}

int CWinSocket::miSend(const void* bytes, int length, int timeoutSeconds) {
    return miSendUntil(bytes, length, moDeadlineIn(timeoutSeconds));
}

int CWinSocket::miSendUntil(const void* bytes, int length, Deadline deadline) {
    const wchar_t* method = L"CWinSocket::miSend";
    if (mbIsAborted()) mvRaiseTransferError(0, WSAEINTR, method);
    const bool selectFirst = EnableSendSelect();
    if (selectFirst) {
        int ready = miWaitFor(POLLWRNORM, deadline);
        if (ready == 0) mvRaiseTransferError(0, WSAETIMEDOUT, method);
        if (ready < 0) mvRaiseTransferError(0, WSAGetLastError(), method);
    }
    for (;;) {
        // Never block inside the call: a peer that stops reading must meet the time-out, not
        // hold the thread for as long as the connection lives.
        int sent = winsock::send(m_socket, static_cast<const char*>(bytes), length, MSG_DONTWAIT);
        if (sent >= 0) return sent;
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) mvRaiseTransferError(0, mbIsAborted() ? WSAEINTR : error, method);
        if (selectFirst) {
            int ready = miWaitFor(POLLWRNORM, std::min(deadline, NowMs() + kWouldBlockWaitMs));
            if (ready == 0) mvRaiseTransferError(0, NowMs() >= deadline ? WSAETIMEDOUT : WSAEWOULDBLOCK, method);
            if (ready < 0) mvRaiseTransferError(0, WSAGetLastError(), method);
        } else {
            // The pause between tries of a blocked send; it ends early on an abort or the
            // deadline.
            int ready = miWaitFor(0, std::min(deadline, NowMs() + kSendRetryMs));
            if (ready < 0 && WSAGetLastError() == WSAEINTR) mvRaiseTransferError(0, WSAEINTR, method);
            if (NowMs() >= deadline) mvRaiseTransferError(0, WSAETIMEDOUT, method);
        }
    }
}

int CWinSocket::miWrite(const void* bytes, int length, int timeoutSeconds) {
    try {
        // One deadline for all the bytes, however the peer takes them.
        const Deadline deadline = moDeadlineIn(timeoutSeconds);
        const char* at = static_cast<const char*>(bytes);
        int done = 0;
        while (done < length) {
            int sent = miSendUntil(at + done, length - done, deadline);
            if (sent == 0) throw new CWinSocketException(L"Could not send data.", E_UNEXPECTED);
            done += sent;
        }
        return done;
    } catch (CWinSocketException* error) {
        error->mvAddFunction(L"CWinSocket::miWrite");
        throw;
    }
}

int CWinSocket::miReceive(void* buffer, int length, int timeoutSeconds) {
    return miReceiveUntil(buffer, length, moDeadlineIn(timeoutSeconds));
}

int CWinSocket::miReceiveUntil(void* buffer, int length, Deadline deadline) {
    const wchar_t* method = L"CWinSocket::miReceive";
    int ready = miWaitFor(POLLRDNORM, deadline);
    if (ready == 0) mvRaiseTransferError(1, WSAETIMEDOUT, method);
    if (ready < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    for (;;) {
        int received = winsock::recv(m_socket, static_cast<char*>(buffer), length, MSG_DONTWAIT);
        // A socket shut down by an abort reads as closed; it is the abort that is reported.
        if (mbIsAborted()) mvRaiseTransferError(1, WSAEINTR, method);
        if (received >= 0) return received;
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) mvRaiseTransferError(1, error, method);
        ready = miWaitFor(POLLRDNORM, std::min(deadline, NowMs() + kWouldBlockWaitMs));
        if (ready == 0) mvRaiseTransferError(1, NowMs() >= deadline ? WSAETIMEDOUT : WSAEWOULDBLOCK, method);
        if (ready < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    }
}

void CWinSocket::mvRead(void* buffer, int length, int timeoutSeconds) {
    try {
        // One deadline for all the bytes, however the peer paces them.
        const Deadline deadline = moDeadlineIn(timeoutSeconds);
        char* at = static_cast<char*>(buffer);
        int done = 0;
        do {
            int received = miReceiveUntil(at + done, length - done, deadline);
            if (received == 0 && length != 0) {
                LPCWSTR peer = mpoPeerText();
                CString message = std::wcscmp(peer, kUnknownHost) == 0
                                      ? CString(L"Could not read more data from socket.")
                                      : Filled(L"Could not read more data from ", peer, L".");
                message += L" The socket was closed gracefully on the other end.";
                auto* error = new CWinSocketException(message, WINSOCK_E_CLOSED_BY_PEER);
                error->mvSetWsaError(0);
                throw error;
            }
            done += received;
        } while (done < length);
    } catch (CWinSocketException* error) {
        error->mvAddFunction(L"CWinSocket::mvRead");
        throw;
    }
}

HRESULT CWinSocket::mhIsDataAvailable(int timeoutSeconds) {
    const wchar_t* method = L"CWinSocket::mhIsDataAvailable";
    int ready = miWaitFor(POLLRDNORM, moDeadlineIn(timeoutSeconds));
    if (ready == 0) return S_FALSE;
    if (ready < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    char byte;
    int peeked = winsock::recv(m_socket, &byte, 1, MSG_PEEK);
    if (peeked == 0) return WINSOCK_E_CLOSED_BY_PEER;
    if (peeked < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    return S_OK;
}

void CWinSocket::mvCloseQuietly() {
    std::lock_guard<std::mutex> lock(m_handleLock);
    if (m_socket == INVALID_SOCKET) return;
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
}

void CWinSocket::mvClose() {
    std::lock_guard<std::mutex> lock(m_handleLock);
    if (closesocket(m_socket) != 0) throw new CWinSocketException(L"Could not close socket.", WINSOCK_E_CLOSE, L"CWinSocket::mvClose");
    m_socket = INVALID_SOCKET;
}

void CWinSocket::mvBind(const ADDRINFOW* entry) {
    if (winsock::bind(m_socket, entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0) {
        throw new CWinSocketException(Filled(L"Could not bind to ", mpoGetAddrInfoText(entry), L"."), WINSOCK_E_BIND,
                                      L"CWinSocket::mvBind");
    }
}

void CWinSocket::mvListen() {
    if (winsock::listen(m_socket, 0x7FFFFFFF) == 0) return;
    // Saved at once, because getsockname below may replace the thread's last error.
    int error = WSAGetLastError();
    SOCKADDR_STORAGE own{};
    int length = sizeof(own);
    CString message = winsock::getsockname(m_socket, reinterpret_cast<sockaddr*>(&own), &length) == 0
                          ? Filled(L"Could not start listening on ", mpoGetSockAddrText(reinterpret_cast<sockaddr*>(&own)), L".")
                          : CString(L"Could not start listening on the socket.");
    mvRaise(message, WINSOCK_E_LISTEN, L"CWinSocket::mvListen", error);
}

bool CWinSocket::mbAccept(SOCKET* accepted) {
    const wchar_t* method = L"CWinSocket::mbAccept";
    for (;;) {
        int ready = miWaitFor(POLLRDNORM, moDeadlineInMs(10));
        if (ready < 0) {
            if (WSAGetLastError() == WSAENOTSOCK) return false;
            continue;
        }
        if (ready == 0) continue;
        SOCKET incoming = winsock::accept(m_socket, nullptr, nullptr);
        if (incoming == INVALID_SOCKET) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) continue;
            if (error == WSAENOTSOCK) return false;
            SOCKADDR_STORAGE own{};
            int length = sizeof(own);
            CString message = winsock::getsockname(m_socket, reinterpret_cast<sockaddr*>(&own), &length) == 0
                                  ? Filled(L"Could not accept incoming connection from ",
                                           mpoGetSockAddrText(reinterpret_cast<sockaddr*>(&own)), L".")
                                  : CString(L"Could not accept incoming connection.");
            mvRaise(message, WINSOCK_E_ACCEPT, method, error);
        }
        ULONG off = 0;
        if (ioctlsocket(incoming, FIONBIO, &off) != 0) {
            int error = WSAGetLastError();
            closesocket(incoming);
            mvRaise(L"Could not make socket blocking.", WINSOCK_E_ACCEPT, method, error);
        }
        *accepted = incoming;
        return true;
    }
}

void CWinSocket::mvGetPeerAddr(SOCKADDR_STORAGE* address) {
    int length = sizeof(*address);
    if (winsock::getpeername(m_socket, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        throw new CWinSocketException(L"Could not get peer name.", WINSOCK_E_PEER_NAME, L"CWinSocket::mvGetPeerAddr");
    }
}

void CWinSocket::mvGetSockAddr(SOCKADDR_STORAGE* address) {
    int length = sizeof(*address);
    if (winsock::getsockname(m_socket, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        throw new CWinSocketException(L"Could not get socket name.", WINSOCK_E_SOCK_NAME, L"CWinSocket::mvGetSockAddr");
    }
}

LPCWSTR CWinSocket::mpoGetAddrInfoText(const ADDRINFOW* entry) {
    return mpoGetSockAddrText(entry != nullptr ? entry->ai_addr : nullptr);
}

LPCWSTR CWinSocket::mpoGetSockAddrText(const sockaddr* address) {
    const void* raw = nullptr;
    int family = address != nullptr ? address->sa_family : AF_UNSPEC;
    if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // A null address or a family other than IPv4 and IPv6 leaves `raw` null and gives the
    // placeholder. The 46 characters hold the longest IPv6 text, 45 characters, plus its
    // terminator.
    if (raw == nullptr || InetNtopW(family, raw, m_addressText, kAddressTextSize) == nullptr) {
        std::wcscpy(m_addressText, kUnknownHost);
    }
    return m_addressText;
}

// Unlike mvGetPeerAddr, it answers a failed lookup with the placeholder instead of an exception,
// because it runs while another error is being reported.
LPCWSTR CWinSocket::mpoPeerText() {
    SOCKADDR_STORAGE peer{};
    int length = sizeof(peer);
    if (winsock::getpeername(m_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        std::wcscpy(m_addressText, kUnknownHost);
        return m_addressText;
    }
    return mpoGetSockAddrText(reinterpret_cast<sockaddr*>(&peer));
}

// Callers pass the error number in, so the peer lookup here cannot replace it. Each mvRaise
// throws, so no branch falls through: direction 0 with WSAETIMEDOUT ends in
// WINSOCK_E_SEND_TIMEOUT, and with another number in WINSOCK_E_SEND.
void CWinSocket::mvRaiseTransferError(int direction, int wsaError, LPCWSTR method) {
    LPCWSTR peer = mpoPeerText();
    const bool timedOut = wsaError == WSAETIMEDOUT;
    if (direction == 0) {
        if (timedOut) mvRaise(Filled(L"Timeout occurred while sending data to ", peer, L"."), WINSOCK_E_SEND_TIMEOUT, method, wsaError);
        mvRaise(Filled(L"Could not send data to ", peer, L"."), WINSOCK_E_SEND, method, wsaError);
    }
    if (direction == 1) {
        if (timedOut) {
            mvRaise(Filled(L"Timeout occurred while receiving data from ", peer, L"."), WINSOCK_E_RECEIVE_TIMEOUT, method, wsaError);
        }
        mvRaise(Filled(L"Could not receive data from ", peer, L"."), WINSOCK_E_RECEIVE, method, wsaError);
    }
    mvRaise(L"Transfer error occurred.", WINSOCK_E_TRANSFER, method, wsaError);
}

CSocketDeadlineScope::CSocketDeadlineScope(int64_t milliseconds) : m_previous(tThreadDeadline) {
    tThreadDeadline = std::min(m_previous, NowMs() + std::max<int64_t>(milliseconds, 0));
}

CSocketDeadlineScope::~CSocketDeadlineScope() { tThreadDeadline = m_previous; }

bool CSocketDeadlineScope::mbExpired() { return tThreadDeadline != INT64_MAX && NowMs() >= tThreadDeadline; }
