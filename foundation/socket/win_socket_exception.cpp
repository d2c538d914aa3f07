/*
 * Builds the error object that the socket code throws by pointer. It takes the Windows Sockets
 * number on construction and gathers method names as the error moves outward. The full text is
 * composed anew on each request, so a number set later still appears in it.
 */
#include "foundation/socket/win_socket_exception.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "platform/sockets/winsock.h"

// Each text starts with a colon because it is appended directly to the number.
LPCWSTR WinSocketErrorText(LONG wsaError) {
    switch (wsaError) {
        case WSAEACCES: return L": Permission denied.";
        case WSAEMSGSIZE: return L": Message too long.";
        case WSAEPROTONOSUPPORT: return L": Protocol not supported.";
        case WSAESOCKTNOSUPPORT: return L": Socket type not supported.";
        case WSAEADDRINUSE: return L": Address already in use.";
        case WSAENETDOWN: return L": Network is down.";
        case WSAENETUNREACH: return L": Network is unreachable.";
        case WSAENETRESET: return L": Network dropped connection on reset.";
        case WSAECONNABORTED: return L": Software caused connection abort.";
        case WSAECONNRESET: return L": Connection reset by peer.";
        case WSAETIMEDOUT: return L": Connection timed out.";
        case WSAECONNREFUSED: return L": Connection refused.";
        case WSAEHOSTDOWN: return L": Host is down.";
        case WSAEHOSTUNREACH: return L": No route to host.";
        default: return nullptr;
    }
}

// The error number is the first member declared, so it is read before the strings are copied and
// could disturb it.
CWinSocketException::CWinSocketException(const CString& message, HRESULT code, LPCWSTR function)
    : m_wsaError(WSAGetLastError()), m_code(code), m_message(message), m_functions(function != nullptr ? function : L"") {}

CWinSocketException::~CWinSocketException() = default;

CString CWinSocketException::moGetMessage() const {
    CString full = m_message;
    // With 10061 this appends " (Windows Sockets error #10061: Connection refused.)"; a number
    // without a text stands alone.
    if (m_wsaError != 0) {
        full += L" (Windows Sockets error #";
        full += std::to_wstring(m_wsaError).c_str();
        if (LPCWSTR text = WinSocketErrorText(m_wsaError)) full += text;
        full += L")";
    }
    return full;
}

bool CWinSocketException::mbGetErrorMessage(LPWSTR buffer, UINT capacity) const {
    if (buffer == nullptr || capacity == 0) return false;
    CString full = moGetMessage();
    // One place is kept for the terminator: a capacity of 200 copies at most 199 characters, and a
    // capacity of 1 gives an empty string.
    size_t count = std::min<size_t>(static_cast<size_t>(full.GetLength()), capacity - 1);
    std::wmemcpy(buffer, static_cast<LPCWSTR>(full), count);
    buffer[count] = L'\0';
    return true;
}

void CWinSocketException::mvAddFunction(LPCWSTR function) {
    if (function == nullptr) return;
    if (m_functions.IsEmpty()) {
        m_functions = function;
    } else {
        // Adding "B" to the chain "A" gives "B<-A".
        CString chain = function;
        chain += L"<-";
        chain += m_functions;
        m_functions = chain;
    }
}
