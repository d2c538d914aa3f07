#pragma once
// Windows Sockets 2 as the system calls it, over POSIX sockets.
//
// - SOCKET is a type of its own that does not convert to an int, so a socket can only reach
//   the calls below; a POSIX call on it does not compile. INVALID_SOCKET marks no socket.
// - The calls that Winsock shares with POSIX by name (socket, connect, send, ...) live in
//   namespace `winsock`, because the POSIX declarations hold the global names; the calls that
//   are Winsock's own (WSAStartup, closesocket, ioctlsocket, WSAPoll, GetAddrInfoW, ...) are
//   global. Address structures, families, levels and option names are the POSIX ones (they
//   carry the same names on Windows; their numbers are never stored or sent).
// - Failures return SOCKET_ERROR (or INVALID_SOCKET, or an error number where Winsock returns
//   one) and set the thread's last Windows Sockets error (WSAGetLastError), with the Windows
//   Sockets number of the failure: 10035 would block, 10048 address in use, 10054 reset,
//   10060 timed out, 10061 refused, ... A connect under way on a non-blocking socket fails with
//   WSAEWOULDBLOCK, as on Windows.
// - Every send is made with MSG_NOSIGNAL: a peer that went away gives an error, never SIGPIPE.
// - A blocking call interrupted by a signal goes on by itself; WSAPoll keeps its time-out
//   across interruptions (it waits only for what remains of it).
// - WSAStartup and WSACleanup keep count of start-ups; the other calls work either way.
//
// Every call may be made from any thread; a socket is used by one thread at a time.
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/core/wintypes.h"

enum class SOCKET : uintptr_t {};
inline constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~uintptr_t{0});
inline constexpr int SOCKET_ERROR = -1;

using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
using SOCKADDR_IN = sockaddr_in;
using SOCKADDR_IN6 = sockaddr_in6;
using SOCKADDR_STORAGE = sockaddr_storage;
using IN_ADDR = in_addr;
using IN6_ADDR = in6_addr;

inline constexpr int SD_RECEIVE = SHUT_RD;
inline constexpr int SD_SEND = SHUT_WR;
inline constexpr int SD_BOTH = SHUT_RDWR;

// Windows Sockets error numbers.
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

inline constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }
inline constexpr BYTE LOBYTE(WORD w) { return static_cast<BYTE>(w & 0xFF); }
inline constexpr BYTE HIBYTE(WORD w) { return static_cast<BYTE>(w >> 8); }

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

// Starts Windows Sockets for the caller: 0 and the version 2.2 in `data` for any requested
// version from 1.1 up; WSAVERNOTSUPPORTED below it. Each success needs its WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// Ends one start-up; SOCKET_ERROR with WSANOTINITIALISED when none is open.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Closes the socket (SOCKET_ERROR with WSAENOTSOCK when it is not one).
int closesocket(SOCKET s);
// FIONBIO (*argp non-zero: non-blocking) and FIONREAD (bytes waiting to be read).
int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp);

// poll() on sockets: events POLLRDNORM/POLLIN (readable, or closed by the peer) and
// POLLWRNORM/POLLOUT (writable). Returns the number of sockets with events, 0 on time-out,
// SOCKET_ERROR on failure. A negative time-out waits without limit.
struct WSAPOLLFD {
    SOCKET fd;
    SHORT events;
    SHORT revents;
};
int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeoutMs);

namespace winsock {

SOCKET socket(int af, int type, int protocol);
int connect(SOCKET s, const sockaddr* name, int nameLength);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
// The accepted socket is blocking, whatever the listening socket is.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int send(SOCKET s, const char* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
// Options are passed as raw bytes, as on Windows; integer options take an int.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);

}  // namespace winsock

// Address resolution with wide names. The list is made of separately allocated entries, so
// it may be relinked (reversed) before FreeAddrInfoW releases it. Returns 0 or the Windows
// Sockets error (WSAHOST_NOT_FOUND for an unknown or empty name, WSATRY_AGAIN, ...), which
// also becomes the last error.
struct ADDRINFOW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    wchar_t* ai_canonname;
    sockaddr* ai_addr;
    ADDRINFOW* ai_next;
};
using PADDRINFOW = ADDRINFOW*;
int GetAddrInfoW(LPCWSTR nodeName, LPCWSTR serviceName, const ADDRINFOW* hints, PADDRINFOW* result);
void FreeAddrInfoW(PADDRINFOW list);

// Numeric text of an IPv4 (AF_INET, in_addr) or IPv6 (AF_INET6, in6_addr) address into
// `buffer` of `size` characters; null (with the last error set) when it does not fit or the
// family is unknown.
LPCWSTR InetNtopW(int family, const void* address, LPWSTR buffer, size_t size);

namespace platform {

// The Windows Sockets number of an errno value from a socket call.
int WsaErrorFromErrno(int err);

// Fault injection for tests of the socket layer's callers. The hook is asked before each
// connect, send and receive; it returns 0 to go on, or a Windows Sockets error number to make
// the call fail with it. An empty hook (the default) turns injection off.
enum class SocketCall { kConnect, kSend, kRecv };
using SocketFault = std::function<int(SocketCall call, SOCKET s)>;
void SetSocketFaultForTesting(SocketFault fault);

}  // namespace platform
