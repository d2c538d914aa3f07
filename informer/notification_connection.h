#pragma once
// One notification exchange on a borrowed, connected socket: the record is filled, sent and
// read back as the archive server's reply. Failures are CWinSocketException pointers with
// "NotificationConnection::mvSend" or "NotificationConnection::mhRecv" added to their chain.
#include "foundation/socket/win_socket.h"
#include "informer/notif_record.h"
#include "platform/atl/cstring.h"

class NotificationConnection {
public:
    // Keeps the socket (not owned) and starts with a zeroed record.
    explicit NotificationConnection(CWinSocket* socket);
    ~NotificationConnection() = default;
    NotificationConnection(const NotificationConnection&) = delete;
    NotificationConnection& operator=(const NotificationConnection&) = delete;

    void mvSetData(const CString& vault, LONG type, LONG param1, LONG param2, LONG reserved);
    // Sends the 536-byte record.
    void mvSend(int timeoutSeconds);
    void mvSend(const void* buffer, int length, int timeoutSeconds);
    // With `check`, first waits for data and returns that wait's result when it is not S_OK;
    // then reads the 536-byte reply into the record and returns 0.
    HRESULT mhRecv(int timeoutSeconds, bool check);
    HRESULT mhRecv(void* buffer, int length, int timeoutSeconds, bool check);

    const NotifRecord& moRecord() const { return m_record; }

private:
    CWinSocket* m_socket;
    NotifRecord m_record;
};
