/*
 * Provides Windows Sockets calls on top of POSIX sockets, with the descriptor itself carried as
 * the SOCKET value. The calls check their arguments, run the system call and pass a failing errno
 * through FailErrno, which stores the translated number for the calling thread and returns
 * SOCKET_ERROR. A success leaves the stored error as it was, so it means something only right
 * after a failure. For connect, send and recv, a process-wide test hook can supply an error in
 * place of the system call.
 */
#include "platform/sockets/winsock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

thread_local int tLastError = 0;
// Successful WSAStartup calls not yet matched by WSACleanup. The socket calls do not consult it.
std::atomic<int> gStartups{0};

std::mutex gFaultMutex;
platform::SocketFault gFault;
// Lets calls skip the mutex while no hook is set.
std::atomic<bool> gFaultSet{false};

// A value above INT_MAX becomes -1 instead of being cut down to some other, possibly open,
// descriptor.
int FdOf(SOCKET s) {
    uintptr_t value = static_cast<uintptr_t>(s);
    return value > static_cast<uintptr_t>(INT_MAX) ? -1 : static_cast<int>(value);
}

int Fail(int wsaError) {
    tLastError = wsaError;
    return SOCKET_ERROR;
}

int FailErrno(int err) { return Fail(platform::WsaErrorFromErrno(err)); }

int InjectedFault(platform::SocketCall call, SOCKET s) {
    // Pairs with the release store in SetSocketFaultForTesting.
    if (!gFaultSet.load(std::memory_order_acquire)) return 0;
    platform::SocketFault fault;
    {
        std::lock_guard<std::mutex> lock(gFaultMutex);
        // The hook is copied under the lock and called after it is released, so a slow hook holds
        // up no other thread and may itself replace the hook. A result of 0 lets the real call go
        // ahead.
        fault = gFault;
    }
    return fault ? fault(call, s) : 0;
}

// A blocking connect interrupted by a signal goes on in the kernel; wait for its end as the
// blocking call would have, and take its outcome from SO_ERROR.
int FinishInterruptedConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        // Waits without a time limit, as a blocking connect does, and starts again after each
        // further signal.
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return FailErrno(errno);
    int err = 0;
    socklen_t length = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return FailErrno(errno);
    return err == 0 ? 0 : FailErrno(err);
}

}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    // The low byte is the major version and the high byte the minor: 0x0101 asks for 1.1, the
    // lowest accepted. A request for 3.0 is answered with 2.2.
    BYTE major = LOBYTE(versionRequested);
    BYTE minor = HIBYTE(versionRequested);
    // These failures are returned directly and do not touch the stored last error.
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (data == nullptr) return WSAEFAULT;
    WORD highest = MAKEWORD(2, 2);
    bool above = major > 2 || (major == 2 && minor > 2);
    *data = WSADATA{};
    data->wVersion = above ? highest : versionRequested;
    data->wHighVersion = highest;
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
    const char description[] = "Windows Sockets over POSIX sockets";
    static_assert(sizeof(description) <= sizeof(data->szDescription));
    std::memcpy(data->szDescription, description, sizeof(description));
    std::memcpy(data->szSystemStatus, "Running", sizeof("Running"));
    gStartups.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int count = gStartups.load();
    // A plain decrement could take the count below zero when threads race. A failed exchange
    // reloads `count`, so the loop either takes one startup off or finds none left.
    while (count > 0) {
        if (gStartups.compare_exchange_weak(count, count - 1)) return 0;
    }
    return Fail(WSANOTINITIALISED);
}

int WSAGetLastError() { return tLastError; }
void WSASetLastError(int error) { tLastError = error; }

int closesocket(SOCKET s) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    // Linux releases the descriptor even when close is interrupted: it is closed either way.
    if (::close(fd) != 0 && errno != EINTR) return FailErrno(errno);
    return 0;
}

int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (argp == nullptr) return Fail(WSAEFAULT);
    if (cmd == static_cast<LONG>(FIONBIO)) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return FailErrno(errno);
        // Changes the one bit in the flags just read, so the descriptor's other status flags
        // survive.
        flags = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (::fcntl(fd, F_SETFL, flags) != 0) return FailErrno(errno);
        return 0;
    }
    if (cmd == static_cast<LONG>(FIONREAD)) {
        // The system call writes an int, so it gets a local of that type and the result is
        // converted afterwards.
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) return FailErrno(errno);
        *argp = static_cast<ULONG>(waiting);
        return 0;
    }
    return Fail(WSAEINVAL);
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeoutMs) {
    if (count != 0 && fds == nullptr) return Fail(WSAEFAULT);
    std::vector<pollfd> entries(count);
    for (ULONG i = 0; i < count; ++i) {
        // poll skips an entry whose descriptor is -1 and reports no events for it.
        entries[i].fd = FdOf(fds[i].fd);
        entries[i].events = fds[i].events;
        entries[i].revents = 0;
    }
    using Clock = std::chrono::steady_clock;
    // With a negative timeout the wait is endless and this deadline is never used.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int wait = timeoutMs < 0 ? -1 : timeoutMs;
    int ready;
    for (;;) {
        ready = ::poll(entries.data(), count, wait);
        if (ready >= 0 || errno != EINTR) break;
        if (timeoutMs >= 0) {
            // Only the time left is waited after a signal: a 500 ms wait interrupted after 200 ms
            // goes on for about 300. Past the deadline, one last poll with 0 picks up what is
            // ready.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
    }
    if (ready < 0) return FailErrno(errno);
    for (ULONG i = 0; i < count; ++i) fds[i].revents = entries[i].revents;
    return ready;
}

namespace winsock {

SOCKET socket(int af, int type, int protocol) {
    // Close on exec, so a program started by this process does not inherit the socket; accept does
    // the same.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (name == nullptr || nameLength < 0) return Fail(WSAEFAULT);
    // Asked after the argument checks and before the system call, so an injected error leaves the
    // socket untouched.
    if (int fault = InjectedFault(platform::SocketCall::kConnect, s)) return Fail(fault);
    if (::connect(fd, name, static_cast<socklen_t>(nameLength)) == 0) return 0;
    int err = errno;
    // Winsock reports a connect under way on a non-blocking socket as "would block".
    if (err == EINPROGRESS || err == EAGAIN) return Fail(WSAEWOULDBLOCK);
    if (err == EINTR) return FinishInterruptedConnect(fd);
    return FailErrno(err);
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (name == nullptr || nameLength < 0) return Fail(WSAEFAULT);
    if (::bind(fd, name, static_cast<socklen_t>(nameLength)) != 0) return FailErrno(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (::listen(fd, backlog) != 0) return FailErrno(errno);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    int fd = FdOf(s);
    if (fd < 0) {
        Fail(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    socklen_t length = addressLength != nullptr ? static_cast<socklen_t>(*addressLength) : 0;
    int accepted;
    do {
        // Linux gives the new socket no file-status flags of the listener: it is blocking.
        accepted = ::accept4(fd, address, addressLength != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    // The kernel reports the full length of the address, which can exceed the size passed in when
    // the address was cut.
    if (addressLength != nullptr) *addressLength = static_cast<int>(length);
    return static_cast<SOCKET>(accepted);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (length < 0 || (buffer == nullptr && length != 0)) return Fail(WSAEFAULT);
    if (int fault = InjectedFault(platform::SocketCall::kSend, s)) return Fail(fault);
    ssize_t sent;
    do {
        // Sending to a closed peer then fails with an error instead of raising SIGPIPE, which by
        // default ends the process.
        sent = ::send(fd, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return FailErrno(errno);
    // Can be less than `length`; sending the rest is up to the caller.
    return static_cast<int>(sent);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (length < 0 || (buffer == nullptr && length != 0)) return Fail(WSAEFAULT);
    if (int fault = InjectedFault(platform::SocketCall::kRecv, s)) return Fail(fault);
    ssize_t received;
    do {
        received = ::recv(fd, buffer, static_cast<size_t>(length), flags);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return FailErrno(errno);
    // On a stream socket, 0 for a non-empty buffer means that the peer has ended its sending side.
    return static_cast<int>(received);
}

int shutdown(SOCKET s, int how) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (::shutdown(fd, how) != 0) return FailErrno(errno);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (length < 0 || (value == nullptr && length != 0)) return Fail(WSAEFAULT);
    if (::setsockopt(fd, level, name, value, static_cast<socklen_t>(length)) != 0) return FailErrno(errno);
    return 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (value == nullptr || length == nullptr || *length < 0) return Fail(WSAEFAULT);
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getsockopt(fd, level, name, value, &size) != 0) return FailErrno(errno);
    *length = static_cast<int>(size);
    // A pending error is an errno value here; callers expect its Windows Sockets number.
    if (level == SOL_SOCKET && name == SO_ERROR && size >= sizeof(int)) {
        int err;
        // `value` is a char pointer with no promised alignment for an int, hence the copies in and
        // out. A value of 0 means no pending error.
        std::memcpy(&err, value, sizeof(err));
        err = platform::WsaErrorFromErrno(err);
        std::memcpy(value, &err, sizeof(err));
    }
    return 0;
}

namespace {

// getpeername and getsockname differ only in the system call that fills the address.
int AddressOf(SOCKET s, sockaddr* name, int* nameLength, int (*query)(int, sockaddr*, socklen_t*)) {
    int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (name == nullptr || nameLength == nullptr || *nameLength < 0) return Fail(WSAEFAULT);
    socklen_t size = static_cast<socklen_t>(*nameLength);
    if (query(fd, name, &size) != 0) return FailErrno(errno);
    *nameLength = static_cast<int>(size);
    return 0;
}

}  // namespace

// The `::` picks the system's function; without it the name would mean this wrapper.
int getpeername(SOCKET s, sockaddr* name, int* nameLength) { return AddressOf(s, name, nameLength, ::getpeername); }

int getsockname(SOCKET s, sockaddr* name, int* nameLength) { return AddressOf(s, name, nameLength, ::getsockname); }

}  // namespace winsock

namespace platform {

void SetSocketFaultForTesting(SocketFault fault) {
    std::lock_guard<std::mutex> lock(gFaultMutex);
    gFault = std::move(fault);
    // Read from gFault because the parameter has been moved from. An empty function switches the
    // hook off, though a call that has already copied the old one may still run it.
    gFaultSet.store(static_cast<bool>(gFault), std::memory_order_release);
}

}  // namespace platform
