/*
 * Runs connects, transfers and accepts on one socket handle, waiting for readiness through
 * miWaitFor and raising failures as CWinSocketException pointers. mvCreate comes first, because
 * the other calls work on the handle it stores. miWrite and mvRead loop over miSend and miReceive
 * and add their own names to an exception passing through. The address texts share one buffer in
 * the object, so a new text overwrites the one before it.
 */
#include "foundation/socket/win_socket.h"

#include <climits>
#include <cwchar>
#include <string>

#include "foundation/errlog/err_log.h"
#include "foundation/socket/archive_server_settings.h"
#include "platform/sync/system_time.h"

namespace {

const wchar_t kUnknownHost[] = L"<unknown host>";

int MillisecondsOf(int seconds) {
    // WSAPoll waits without limit on a negative time-out. The largest count multiplied is 2147483,
    // giving 2147483000 ms; from 2147484 on the product would overflow an int, so the result stays
    // at INT_MAX.
    if (seconds < 0) return -1;
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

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

int CWinSocket::miWaitFor(SHORT events, int timeoutMs) {
    WSAPOLLFD entry{m_socket, events, 0};
    int ready = WSAPoll(&entry, 1, timeoutMs);
    // WSAPoll reports a bad handle as a ready entry with POLLNVAL. Turning that into SOCKET_ERROR
    // with WSAENOTSOCK gives callers one failure path and gives mbAccept the number that ends its
    // loop. Other conditions, such as a reset, still count as ready, and the socket call that
    // follows picks up the error.
    if (ready > 0 && (entry.revents & POLLNVAL) != 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    return ready;
}

void CWinSocket::mvCreate(const ADDRINFOW* entry, bool blocking) {
    const wchar_t* method = L"CWinSocket::mvCreate";
    m_socket = winsock::socket(entry->ai_family, SOCK_STREAM, 0);
    if (m_socket == INVALID_SOCKET) throw new CWinSocketException(L"Could not create socket.", WINSOCK_E_CREATE, method);
    if (AdjustSendBufferSize()) {
        int size = SocketSendBufferSize();
        if (winsock::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size)) != 0) {
            throw new CWinSocketException(L"Could not adjust send buffer size for socket.", WINSOCK_E_CREATE, method);
        }
    }
    // Remembered because mpoTryConnect switches a blocking socket to non-blocking for the connect
    // and needs to know whether to switch it back.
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
    // A pass returns, breaks out to the general failure below, or starts again after
    // WSAEADDRINUSE. 3000 retries with 100 ms between them sleep for about 300 seconds in all, on
    // top of the time the connects take.
    for (int retries = 0;; ++retries) {
        // A blocking socket connects without blocking too, so that an address that never
        // answers meets the connect time-out instead of the kernel's much longer one.
        bool wasBlocking = m_blocking;
        ULONG mode = 1;
        if (wasBlocking && ioctlsocket(m_socket, FIONBIO, &mode) != 0) {
            error = WSAGetLastError();
            break;
        }
        // On a non-blocking socket this normally fails at once with WSAEWOULDBLOCK while the
        // connection is still being set up; only that number leads to the wait.
        int result = winsock::connect(m_socket, entry->ai_addr, static_cast<int>(entry->ai_addrlen));
        error = result == 0 ? 0 : WSAGetLastError();
        bool timedOut = false;
        if (error == WSAEWOULDBLOCK) {
            int ready = miWaitFor(POLLWRNORM, m_connectTimeoutSeconds * 1000);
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
        // The mode goes back before the outcome is judged, so a connected socket is handed over as
        // mvCreate made it. A failure to switch counts only when the connect succeeded; otherwise
        // the connect's own error is kept.
        if (wasBlocking) {
            mode = 0;
            if (ioctlsocket(m_socket, FIONBIO, &mode) != 0 && error == 0) error = WSAGetLastError();
        }
        // Tested before `error`, which still holds WSAEWOULDBLOCK after a time-out and would lead
        // to the general message. The poll sets no error number when time runs out, so
        // WSAETIMEDOUT is put in by hand.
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
        // The retry uses a fresh socket, not the one whose connect failed. mvCreate throws when it
        // fails, so that case leaves by exception and not through the return value.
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

// With EnableSendSelect on, the caller's time-out bounds a wait for writability before the first
// attempt. With it off, the first attempt is made at once and the time-out bounds the retries.
// Either way one successful send ends the call, possibly with fewer bytes than asked.
int CWinSocket::miSend(const void* bytes, int length, int timeoutSeconds) {
    const wchar_t* method = L"CWinSocket::miSend";
    const bool selectFirst = EnableSendSelect();
    if (selectFirst) {
        int ready = miWaitFor(POLLWRNORM, MillisecondsOf(timeoutSeconds));
        if (ready == 0) mvRaiseTransferError(0, WSAETIMEDOUT, method);
        if (ready < 0) mvRaiseTransferError(0, WSAGetLastError(), method);
    }
    const DWORD start = GetTickCount();
    for (;;) {
        // Never block inside the call: a peer that stops reading must meet the time-out, not
        // hold the thread for as long as the connection lives.
        int sent = winsock::send(m_socket, static_cast<const char*>(bytes), length, MSG_DONTWAIT);
        if (sent >= 0) return sent;
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) mvRaiseTransferError(0, error, method);
        if (selectFirst) {
            // Reached when the send found no room. Five seconds without room raise WSAEWOULDBLOCK,
            // which mvRaiseTransferError reports as a general send failure and not as a time-out.
            int ready = miWaitFor(POLLWRNORM, 5000);
            if (ready == 0) mvRaiseTransferError(0, WSAEWOULDBLOCK, method);
            if (ready < 0) mvRaiseTransferError(0, WSAGetLastError(), method);
        } else {
            Sleep(100);
            // The unsigned difference stays right when the tick count wraps past 2^32 ms. A
            // negative time-out skips the test and keeps trying; a time-out of 0 still gets one
            // attempt and one sleep before the error.
            if (timeoutSeconds >= 0 && GetTickCount() - start >= static_cast<DWORD>(MillisecondsOf(timeoutSeconds))) {
                mvRaiseTransferError(0, WSAETIMEDOUT, method);
            }
        }
    }
}

int CWinSocket::miWrite(const void* bytes, int length, int timeoutSeconds) {
    try {
        const char* at = static_cast<const char*>(bytes);
        int done = 0;
        // A send may take only part of the data: if 600 of 1000 bytes go out, the next round sends
        // 400 from offset 600. The time-out applies to each miSend, not to the whole write. A
        // length of 0 sends nothing and returns 0.
        while (done < length) {
            int sent = miSend(at + done, length - done, timeoutSeconds);
            // A result of 0 would leave `done` unchanged and the loop would never end.
            if (sent == 0) throw new CWinSocketException(L"Could not send data.", E_UNEXPECTED);
            done += sent;
        }
        return done;
    } catch (CWinSocketException* error) {
        // Adds this name in front and rethrows the same pointer. The exception made in the loop
        // above has no function name, so its chain becomes this name alone.
        error->mvAddFunction(L"CWinSocket::miWrite");
        throw;
    }
}

int CWinSocket::miReceive(void* buffer, int length, int timeoutSeconds) {
    const wchar_t* method = L"CWinSocket::miReceive";
    // The wait comes first because recv on a blocking socket has no bound of its own here. A
    // result of 0 from recv, the peer's orderly close, goes back to the caller as it is.
    int ready = miWaitFor(POLLRDNORM, MillisecondsOf(timeoutSeconds));
    if (ready == 0) mvRaiseTransferError(1, WSAETIMEDOUT, method);
    if (ready < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    for (;;) {
        int received = winsock::recv(m_socket, static_cast<char*>(buffer), length, 0);
        if (received >= 0) return received;
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) mvRaiseTransferError(1, error, method);
        ready = miWaitFor(POLLRDNORM, 5000);
        if (ready == 0) mvRaiseTransferError(1, WSAEWOULDBLOCK, method);
        if (ready < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    }
}

void CWinSocket::mvRead(void* buffer, int length, int timeoutSeconds) {
    try {
        char* at = static_cast<char*>(buffer);
        int done = 0;
        // The body runs once even for a length of 0, so an empty read still waits for the socket
        // to become readable and can time out. The `length != 0` test keeps its zero result from
        // being taken for a close.
        do {
            int received = miReceive(at + done, length - done, timeoutSeconds);
            if (received == 0 && length != 0) {
                LPCWSTR peer = mpoPeerText();
                CString message = std::wcscmp(peer, kUnknownHost) == 0
                                      ? CString(L"Could not read more data from socket.")
                                      : Filled(L"Could not read more data from ", peer, L".");
                message += L" The socket was closed gracefully on the other end.";
                auto* error = new CWinSocketException(message, WINSOCK_E_CLOSED_BY_PEER);
                // An orderly close has no error number. Clearing the one the constructor picked up
                // keeps an unrelated number out of the message.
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
    int ready = miWaitFor(POLLRDNORM, MillisecondsOf(timeoutSeconds));
    if (ready == 0) return S_FALSE;
    if (ready < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    char byte;
    // Readable can mean data, a close or an error. Peeking at one byte tells them apart and leaves
    // the byte for the next receive.
    int peeked = winsock::recv(m_socket, &byte, 1, MSG_PEEK);
    if (peeked == 0) return WINSOCK_E_CLOSED_BY_PEER;
    if (peeked < 0) mvRaiseTransferError(1, WSAGetLastError(), method);
    return S_OK;
}

void CWinSocket::mvCloseQuietly() {
    if (m_socket == INVALID_SOCKET) return;
    closesocket(m_socket);
    // Resetting the handle makes a second call return early instead of closing a number the system
    // may have given to another socket.
    m_socket = INVALID_SOCKET;
}

void CWinSocket::mvClose() {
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
        // Polling in 10 ms steps means accept is called only after the poll reports the listener
        // ready. WSAENOTSOCK, from the poll or from accept, says the handle is no longer a socket
        // and ends the loop with false; other poll errors start another round.
        int ready = miWaitFor(POLLRDNORM, 10);
        if (ready < 0) {
            if (WSAGetLastError() == WSAENOTSOCK) return false;
            continue;
        }
        if (ready == 0) continue;
        SOCKET incoming = winsock::accept(m_socket, nullptr, nullptr);
        if (incoming == INVALID_SOCKET) {
            int error = WSAGetLastError();
            // A connection can vanish between the poll and the accept; a non-blocking listener
            // then reports WSAEWOULDBLOCK, and waiting goes on.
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
        // An accepted socket takes over the listener's non-blocking mode, so blocking is set
        // explicitly. If that fails, the new handle is closed here, since the caller has not
        // received it.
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
