#pragma once
// CHarker, the class Harker: delivers notifications to archive servers (see IHarker). The
// settings are read once, at construction: LogNotifInfo, and only when it is on also
// MaxRetryCount, SendWaitTime and RecieveWaitTime (5, 60 and 60 otherwise). With LogNotifInfo
// on, every step of a delivery is a line in the binary application log; the failure of a
// delivery's last try is always logged as an error entry. A caller's call limit
// (IHarkerCallLimit) bounds each delivery, its tries together, through the socket layer's
// thread deadline.
//
// Apartment-threaded: an object is used on the thread that created it; it has no lock, and
// only its reference count is atomic.
#include "informer/harkline_lib.h"
#include "informer/win_socket_mgr.h"
#include "platform/com/server/server_object.h"

class CHarker final : public platform::ServerObject<IHarker, IHarkerCallLimit> {
public:
    CHarker();

    HRESULT Advise(ServerInfo* poServerInfo, NotifInfo* poNotInfo) override;
    HRESULT SetCallLimit(ULONG milliseconds) override;

    // One step line (local time, HRESULT 0, kind 0, no source) when LogNotifInfo is on.
    void mvLogStep(const CString& text);

    DWORD MaxRetryCount = 5;
    DWORD SendWaitTime = 60;
    DWORD RecieveWaitTime = 60;
    DWORD LogNotifInfo = 0;

private:
    ~CHarker() override = default;
    HRESULT mhAdvise(const ServerInfo& server, const NotifInfo& notification);
    void mvLogTime(const wchar_t* format);

    CWinSocketMgr m_sockets;
    ULONG m_callLimitMs = 0;
};
