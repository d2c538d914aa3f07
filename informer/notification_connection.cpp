/*
 * Moves one notification record over a socket that the caller owns and must keep alive. The short
 * forms of send and receive convert the record and hand the bytes to the buffer forms, which do
 * the socket calls.
 */
#include "informer/notification_connection.h"

NotificationConnection::NotificationConnection(CWinSocket* socket) : m_socket(socket) {}

void NotificationConnection::mvSetData(const CString& vault, LONG type, LONG param1, LONG param2, LONG reserved) {
    m_record.mvSetVault(std::wstring_view(vault.GetString(), static_cast<size_t>(vault.GetLength())));
    m_record.eType = type;
    m_record.lParam1 = param1;
    m_record.lParam2 = param2;
    m_record.lReserved = reserved;
}

void NotificationConnection::mvSend(int timeoutSeconds) {
    auto bytes = m_record.moToBytes();
    mvSend(bytes.data(), static_cast<int>(bytes.size()), timeoutSeconds);
}

void NotificationConnection::mvSend(const void* buffer, int length, int timeoutSeconds) {
    try {
        m_socket->miWrite(buffer, length, timeoutSeconds);
    } catch (CWinSocketException* e) {
        // The same exception object travels on after its chain is extended, so it must not be
        // deleted here.
        e->mvAddFunction(L"NotificationConnection::mvSend");
        throw;
    }
}

HRESULT NotificationConnection::mhRecv(int timeoutSeconds, bool check) {
    uint8_t bytes[NotifRecord::kSize];
    HRESULT hr = mhRecv(bytes, static_cast<int>(sizeof(bytes)), timeoutSeconds, check);
    // On any other result the record still holds what it held before the call.
    if (hr == S_OK) m_record.mvFromBytes(bytes);
    return hr;
}

HRESULT NotificationConnection::mhRecv(void* buffer, int length, int timeoutSeconds, bool check) {
    try {
        if (check) {
            // The wait and the read below are each given the full timeout, so a checked receive is
            // not held to one timeout in total.
            HRESULT hr = m_socket->mhIsDataAvailable(timeoutSeconds);
            if (hr != S_OK) return hr;
        }
        m_socket->mvRead(buffer, length, timeoutSeconds);
        return S_OK;
    } catch (CWinSocketException* e) {
        e->mvAddFunction(L"NotificationConnection::mhRecv");
        throw;
    }
}
