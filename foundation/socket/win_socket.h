#pragma once
// A thin class over one Windows Sockets stream socket, with time-outs in seconds (negative
// waits without limit), exact-length reads and writes, and CWinSocketException (thrown by
// pointer, HRESULTs 0x80040415 to 0x80040423 and 0x800404CC) for every failure. The messages
// of an object's errors name the peer by its numeric address.
//
// After a failure the socket stays as it was (created, maybe connected); the owner decides
// whether to close it. The destructor does not close the socket: the owner closes it first
// (mvCloseQuietly). A socket is used by one thread at a time, save for mvAbort (below).
//
// No peer can stop the process or hold a call past its time-out: a peer that closes or resets
// gives an error, and a stalled peer gives the time-out error, for blocking sockets too. The
// time-out of mvRead and miWrite bounds the whole exchange of `length` bytes, however the peer
// paces them. A deadline scope on the calling thread (CSocketDeadlineScope) bounds every wait
// of that thread's sockets further.
//
// mvAbort is the one call another thread may make while the owner uses the socket: the wait
// under way ends at once (within kAbortCheckMs) and every later call on the object fails with
// Windows Sockets error 10004 (interrupted), until it is destroyed.
//
// Every socket made here sends without the TCP send delay (TCP_NODELAY): the protocol's
// requests go out in several small writes before their answer is read, and the bytes on the
// wire are the same either way.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/socket/win_socket_exception.h"
#include "platform/sockets/winsock.h"

// Error codes of the socket layer.
inline constexpr HRESULT WINSOCK_E_CREATE = hr_of(0x80040415);
inline constexpr HRESULT WINSOCK_E_BIND = hr_of(0x80040416);
inline constexpr HRESULT WINSOCK_E_LISTEN = hr_of(0x80040417);
inline constexpr HRESULT WINSOCK_E_ACCEPT = hr_of(0x80040418);
inline constexpr HRESULT WINSOCK_E_CLOSE = hr_of(0x80040419);
inline constexpr HRESULT WINSOCK_E_CONNECT = hr_of(0x8004041A);
inline constexpr HRESULT WINSOCK_E_SEND_TIMEOUT = hr_of(0x8004041B);
inline constexpr HRESULT WINSOCK_E_SEND = hr_of(0x8004041C);
inline constexpr HRESULT WINSOCK_E_RECEIVE_TIMEOUT = hr_of(0x8004041D);
inline constexpr HRESULT WINSOCK_E_RECEIVE = hr_of(0x8004041E);
inline constexpr HRESULT WINSOCK_E_PEER_NAME = hr_of(0x8004041F);
inline constexpr HRESULT WINSOCK_E_SOCK_NAME = hr_of(0x80040420);
inline constexpr HRESULT WINSOCK_E_TRANSFER = hr_of(0x80040423);
inline constexpr HRESULT WINSOCK_E_CLOSED_BY_PEER = hr_of(0x800404CC);

class CWinSocket {
public:
    static constexpr int kAddressTextSize = 46;
    static constexpr int kConnectTimeoutSeconds = 60;
    static constexpr int kMaxAddressInUseRetries = 3000;
    // How often a wait looks at an abort request (one that mvAbort's shutdown cannot wake,
    // such as a connect under way).
    static constexpr int kAbortCheckMs = 100;

    CWinSocket();
    virtual ~CWinSocket();
    CWinSocket(const CWinSocket&) = delete;
    CWinSocket& operator=(const CWinSocket&) = delete;

    // A stream socket of the entry's family; the send-buffer size of the ArchiveServer values
    // when AdjustBufSize is on; non-blocking unless `blocking`. A failure leaves the new handle
    // in the object.
    void mvCreate(const ADDRINFOW* entry, bool blocking);
    // Connects to the entry's address within the connect time-out (blocking sockets included); a connect
    // that finds the local address in use is tried again on a new blocking socket (3000 times,
    // 100 ms apart). With `log`, a failure is also written to the module's
    // application log before it is thrown.
    void mvConnect(const ADDRINFOW* entry, bool log);
    // The bound of the next connects in seconds (60 until set).
    void mvSetConnectTimeout(int seconds) { m_connectTimeoutSeconds = seconds; }
    // One send; returns the bytes sent.
    virtual int miSend(const void* bytes, int length, int timeoutSeconds);
    // Sends all bytes; returns the length.
    virtual int miWrite(const void* bytes, int length, int timeoutSeconds);
    // One receive after waiting for data; returns the bytes received, 0 when the peer closed.
    virtual int miReceive(void* buffer, int length, int timeoutSeconds);
    // Receives exactly `length` bytes; a peer that closes first gives 0x800404CC.
    virtual void mvRead(void* buffer, int length, int timeoutSeconds);
    // S_FALSE when nothing arrived within the time-out, 0x800404CC when the peer has closed,
    // S_OK when data waits (nothing is consumed).
    HRESULT mhIsDataAvailable(int timeoutSeconds);

    // Any thread: ends the call under way at once and refuses every later one (error 10004);
    // an open socket is shut down both ways. Never fails.
    void mvAbort();
    bool mbIsAborted() const { return m_aborted.load(std::memory_order_acquire); }

    // Closes an open socket; never fails. The handle is INVALID_SOCKET afterwards.
    void mvCloseQuietly();
    // Closes the socket; raises on failure, keeping the handle.
    void mvClose();
    bool mbIsOpen() const { return m_socket != INVALID_SOCKET; }
    SOCKET moGetHandle() const { return m_socket; }

    void mvBind(const ADDRINFOW* entry);
    void mvListen();
    // Waits for a connection (checking every 10 ms); true with the new, blocking socket in
    // `accepted`, false once the listening socket has been closed.
    bool mbAccept(SOCKET* accepted);

    void mvGetPeerAddr(SOCKADDR_STORAGE* address);
    void mvGetSockAddr(SOCKADDR_STORAGE* address);
    // The numeric IPv4 or IPv6 text of the address in this object's address-text buffer, or
    // "<unknown host>"; returns the buffer.
    LPCWSTR mpoGetAddrInfoText(const ADDRINFOW* entry);
    LPCWSTR mpoGetSockAddrText(const sockaddr* address);

    // Throws the transfer error of `direction` (0 send, 1 receive, other) for the Windows
    // Sockets error, naming the peer's address and `method` as the chain.
    [[noreturn]] void mvRaiseTransferError(int direction, int wsaError, LPCWSTR method);

private:
    [[noreturn]] void mvRaise(const CString& message, HRESULT code, LPCWSTR method, int wsaError);
    LPCWSTR mpoPeerText();
    // The connect steps; the failure to throw, or null once connected.
    CWinSocketException* mpoTryConnect(const ADDRINFOW* entry);
    // A point on the monotonic clock in milliseconds, or kNoDeadline.
    using Deadline = int64_t;
    static constexpr Deadline kNoDeadline = INT64_MAX;
    // Now plus the time-out in seconds (negative: none), cut at the thread's deadline scope.
    static Deadline moDeadlineIn(int timeoutSeconds);
    static Deadline moDeadlineInMs(int64_t timeoutMs);
    // Waits for the events on this socket until `deadline`; 1 when they came, 0 on time-out,
    // SOCKET_ERROR (WSAEINTR once aborted).
    int miWaitFor(SHORT events, Deadline deadline);
    int miSendUntil(const void* bytes, int length, Deadline deadline);
    int miReceiveUntil(void* buffer, int length, Deadline deadline);
    void mvSetHandle(SOCKET handle);

    std::atomic<bool> m_aborted{false};
    // Serialises a change of the handle with mvAbort's shutdown, so an abort never reaches a
    // descriptor that was closed (and maybe reused) under it.
    std::mutex m_handleLock;
    SOCKET m_socket = INVALID_SOCKET;
    bool m_blocking = true;  // as mvCreate made the socket
    int m_connectTimeoutSeconds = kConnectTimeoutSeconds;
    wchar_t m_addressText[kAddressTextSize];
};

// Bounds every socket wait of the calling thread, in this module, to end at most
// `milliseconds` after the scope was made (or at an enclosing scope's end, if sooner); a wait
// cut this way fails with the time-out error of its call. Scopes nest; the thread's own.
class CSocketDeadlineScope {
public:
    explicit CSocketDeadlineScope(int64_t milliseconds);
    ~CSocketDeadlineScope();
    CSocketDeadlineScope(const CSocketDeadlineScope&) = delete;
    CSocketDeadlineScope& operator=(const CSocketDeadlineScope&) = delete;
    // Whether the thread's deadline has passed.
    static bool mbExpired();

private:
    int64_t m_previous;
};
