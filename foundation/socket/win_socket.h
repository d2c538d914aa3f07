#pragma once
// A thin class over one Windows Sockets stream socket, with time-outs in seconds (negative
// waits without limit), exact-length reads and writes, and CWinSocketException (thrown by
// pointer, HRESULTs 0x80040415 to 0x80040423 and 0x800404CC) for every failure. The messages
// of an object's errors name the peer by its numeric address.
//
// After a failure the socket stays as it was (created, maybe connected); the owner decides
// whether to close it. The destructor does not close the socket: the owner closes it first
// (mvCloseQuietly). A socket is used by one thread at a time; it has no lock.
//
// No peer can stop the process or hold a call past its time-out: a peer that closes or resets
// gives an error, and a stalled peer gives the time-out error, for blocking sockets too.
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
    // Waits for the events on this socket; 1 when they came, 0 on time-out, SOCKET_ERROR.
    int miWaitFor(SHORT events, int timeoutMs);

    SOCKET m_socket = INVALID_SOCKET;
    bool m_blocking = true;  // as mvCreate made the socket
    int m_connectTimeoutSeconds = kConnectTimeoutSeconds;
    wchar_t m_addressText[kAddressTextSize];
};
