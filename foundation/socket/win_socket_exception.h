#pragma once
// The one error of the socket layer and of the framing built on it. It carries the Windows
// Sockets error number (0 for none), an HRESULT for callers, a message that names the peer's
// numeric address, and the chain of the methods the error passed, outermost first, joined by
// "<-" ("CHeader::mvSendHeader<-CWinSocket::miWrite<-CWinSocket::miSend").
//
// Exceptions are made with new and thrown and caught as pointers. A layer in between may catch
// one, add its own name (mvAddFunction) and throw the same pointer on; the outermost catcher
// deletes it. An object belongs to the thread that caught it.
#include "platform/atl/cstring.h"
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

class CWinSocketException final {
public:
    // The Windows Sockets error starts as the thread's last one (WSAGetLastError); a raiser
    // that knows the number sets it with mvSetWsaError. `function` may be null.
    CWinSocketException(const CString& message, HRESULT code, LPCWSTR function = nullptr);
    ~CWinSocketException();
    CWinSocketException(const CWinSocketException&) = delete;
    CWinSocketException& operator=(const CWinSocketException&) = delete;

    HRESULT mhGetError() const { return m_code; }
    LPCWSTR mpoGetFunctions() const { return m_functions; }
    LONG miGetWsaError() const { return m_wsaError; }
    void mvSetWsaError(LONG error) { m_wsaError = error; }
    const CString& mroGetRawMessage() const { return m_message; }

    // The message; when the Windows Sockets error is not 0, followed by
    // " (Windows Sockets error #<n>", the error's text for the common numbers (": Connection
    // refused." ...) and ")".
    CString moGetMessage() const;
    // Copies moGetMessage into `buffer`, cut to capacity - 1 characters and terminated. False
    // (nothing written) for a null buffer or a capacity of 0.
    virtual bool mbGetErrorMessage(LPWSTR buffer, UINT capacity) const;
    // Puts `function` in front of the chain.
    void mvAddFunction(LPCWSTR function);

private:
    LONG m_wsaError;
    HRESULT m_code;
    CString m_message;
    CString m_functions;
};

// The text that CWinSocketException appends for a Windows Sockets error number (": Connection
// refused."), or null for a number without one.
LPCWSTR WinSocketErrorText(LONG wsaError);
