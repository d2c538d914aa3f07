/*
 * Moves headers over a socket in two framings that share one body: a length followed by the
 * serialised form. Sending serialises into a Blob first and then hands it to SendFrame; receiving
 * reads the leading fields one by one and leaves the rest to ReceiveBody, which reads and parses.
 * Socket errors pass through with the public method's name added, while serialising and parsing
 * failures are turned into new socket exceptions. Both ends must use the same framing, as nothing
 * on the wire announces which one follows.
 */
#include <exception>
#include <stdexcept>

#include "foundation/header/header.h"

namespace {

int ReceiveTimeout(int timeoutSeconds) { return timeoutSeconds == 0 ? CHeader::kDefaultTimeoutSeconds : timeoutSeconds; }

[[noreturn]] void RaiseInvalidVersion(LPCWSTR method) {
    throw new CWinSocketException(L"Invalid version of header received from client.", HEADER_E_INVALID_VERSION, method);
}

[[noreturn]] void RaiseInvalidHeader(LPCWSTR method) {
    throw new CWinSocketException(L"Invalid header received from client.", E_INVALIDARG, method);
}

// The serialised form, made before anything goes out so that a header that cannot be written
// leaves no partial frame on the wire.
void Serialise(const CHeader& header, Blob& blob, LPCWSTR method) {
    try {
        header.mvWriteToBlob(blob);
    } catch (const std::invalid_argument&) {
        // This handler must stand before the one for std::exception, its base class, or a refused
        // payload length would be reported as lack of memory.
        throw new CWinSocketException(L"Failed sending header to server.", E_INVALIDARG, method);
    } catch (const std::exception&) {
        throw new CWinSocketException(L"Failed sending header to server.", E_OUTOFMEMORY, method);
    }
}

// Reads the announced number of bytes and parses them into `header`.
void ReceiveBody(CHeader& header, CWinSocket& socket, DWORD length, int timeoutSeconds, LPCWSTR method) {
    // The length comes from the peer: refuse an absurd one before reserving memory for it.
    if (length > CHeader::kMaxReceivedLength) RaiseInvalidHeader(method);
    Blob blob;
    bool parsed = false;
    try {
        blob.mpoReserve(length);
    } catch (const std::exception&) {
        RaiseInvalidHeader(method);
    }
    try {
        // The cast to int cannot overflow, because the length was held to 16 MiB above.
        socket.mvRead(blob.data, static_cast<int>(length), timeoutSeconds);
    } catch (CWinSocketException* error) {
        error->mvAddFunction(method);
        throw;
    }
    // The size is set only after the read has returned, so the parser's end of data is the
    // announced length and a field running past it raises an error.
    blob.size = length;
    try {
        parsed = header.mbReadFromBlob(blob);
    } catch (const std::exception&) {
        RaiseInvalidHeader(method);
    }
    // A false result means another version and has its own error code; damaged data has already
    // left through the handler above.
    if (!parsed) RaiseInvalidVersion(method);
}

// Sends the bytes of the value as they lie in memory, so T must be a plain type whose size and
// byte order are those of the wire.
template <typename T>
void Send(CWinSocket& socket, const T& value, int timeoutSeconds) {
    socket.miWrite(&value, sizeof(value), timeoutSeconds);
}

template <typename T>
void Read(CWinSocket& socket, T* value, int timeoutSeconds) {
    socket.mvRead(value, sizeof(*value), timeoutSeconds);
}

// Sends the serialised header after an optional id and marker, adding `method` to the chain
// of a socket error that passes.
void SendFrame(CWinSocket& socket, const GUID* id, const Blob& blob, int timeoutSeconds, LPCWSTR method) {
    try {
        // A null id selects the short framing. With a serialised form of 120 bytes the full frame
        // takes 16 + 4 + 4 + 120 = 144 bytes, the short one 124.
        if (id != nullptr) {
            Send(socket, *id, CHeader::kDefaultTimeoutSeconds);
            Send(socket, CHeader::kMarker, timeoutSeconds);
        }
        Send(socket, blob.size, timeoutSeconds);
        socket.miWrite(blob.data, static_cast<int>(blob.size), timeoutSeconds);
    } catch (CWinSocketException* error) {
        error->mvAddFunction(method);
        throw;
    }
}

template <typename T>
void ReadField(CWinSocket& socket, T* value, int timeoutSeconds, LPCWSTR method) {
    try {
        Read(socket, value, timeoutSeconds);
    } catch (CWinSocketException* error) {
        error->mvAddFunction(method);
        throw;
    }
}

}  // namespace

void CHeader::mvSendHeader(CWinSocket& socket, int timeoutSeconds) {
    const wchar_t* method = L"CHeader::mvSendHeader";
    Blob blob;
    Serialise(*this, blob, method);
    // The time-out goes through unchanged: unlike in the other three methods, 0 is not replaced by
    // 60 here.
    SendFrame(socket, &id, blob, timeoutSeconds, method);
}

void CHeader::mvReceiveHeader(CWinSocket& socket, int timeoutSeconds) {
    const wchar_t* method = L"CHeader::mvReceiveHeader";
    const int timeout = ReceiveTimeout(timeoutSeconds);
    LONG marker = 0;
    DWORD length = 0;
    ReadField(socket, &id, timeout, method);
    ReadField(socket, &marker, timeout, method);
    // Checked before the length is read, so that a stream out of step is not taken for a size. The
    // rest of the frame stays unread on the socket.
    if (marker != kMarker) RaiseInvalidVersion(method);
    ReadField(socket, &length, timeout, method);
    ReceiveBody(*this, socket, length, timeout, method);
}

void CHeader::mvSendHeaderEncrypted(CWinSocket& socket, int timeoutSeconds) {
    const wchar_t* method = L"CHeader::mvSendHeaderEncrypted";
    Blob blob;
    Serialise(*this, blob, method);
    SendFrame(socket, nullptr, blob, ReceiveTimeout(timeoutSeconds), method);
}

// There is no marker to check here: if the peer used the full framing, the first four bytes of its
// id would be taken as the length.
void CHeader::mvRecvHeaderEncrypted(CWinSocket& socket, int timeoutSeconds) {
    const wchar_t* method = L"CHeader::mvRecvHeaderEncrypted";
    const int timeout = ReceiveTimeout(timeoutSeconds);
    DWORD length = 0;
    ReadField(socket, &length, timeout, method);
    ReceiveBody(*this, socket, length, timeout, method);
}
