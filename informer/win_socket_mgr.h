#pragma once
// The sockets of one Harker object: one per archive-server name (exact, case-sensitive; the
// port is not part of the key), each either closed or connected. Holds a Windows Sockets
// start-up for its life; destruction closes and deletes every socket. No lock: used by the
// thread of its object only.
#include <map>
#include <memory>

#include "foundation/socket/win_socket.h"
#include "platform/atl/cstring.h"

class CWinSocketMgr {
public:
    CWinSocketMgr();
    virtual ~CWinSocketMgr();
    CWinSocketMgr(const CWinSocketMgr&) = delete;
    CWinSocketMgr& operator=(const CWinSocketMgr&) = delete;

    // The server's socket, connected. An open socket of that name is returned as it is,
    // whatever the port; otherwise it connects now to the first address the name resolves to.
    // Throws a CWinSocketException pointer: E_INVALIDARG when the name does not resolve or
    // the port is outside 1..65535, the socket layer's error when creating or connecting
    // fails (the socket is then closed, so an open socket here is always a connected one).
    CWinSocket* mpoGetSocket(const CString& server, LONG port);
    void mvCloseAll();

private:
    std::map<std::wstring, std::unique_ptr<CWinSocket>> m_sockets;
};
