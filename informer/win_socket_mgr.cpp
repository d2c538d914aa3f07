#include "informer/win_socket_mgr.h"

#include <string>

#include "foundation/socket/resolve_address.h"

CWinSocketMgr::CWinSocketMgr() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

CWinSocketMgr::~CWinSocketMgr() {
    mvCloseAll();
    WSACleanup();
}

void CWinSocketMgr::mvCloseAll() {
    for (auto& [name, socket] : m_sockets) socket->mvCloseQuietly();
    m_sockets.clear();
}

CWinSocket* CWinSocketMgr::mpoGetSocket(const CString& server, LONG port) {
    std::wstring name(server.GetString(), static_cast<size_t>(server.GetLength()));
    std::unique_ptr<CWinSocket>& entry = m_sockets[name];
    if (entry && entry->mbIsOpen()) return entry.get();
    if (!entry) entry = std::make_unique<CWinSocket>();

    // A port from the vault database that TCP cannot have would otherwise be wrapped or taken
    // as a service name by the resolver.
    if (port < 1 || port > 65535) {
        auto* e = new CWinSocketException(
            CString(L"Archive server port " + std::to_wstring(port) + L" is out of range."), E_INVALIDARG);
        e->mvSetWsaError(0);
        throw e;
    }
    std::wstring portText = std::to_wstring(port);
    PADDRINFOW list = nullptr;
    if (ResolveAddress(name.c_str(), portText.c_str(), &list) != 0 || !list)
        throw new CWinSocketException(L"Could not get IP-address of archive server.", E_INVALIDARG);
    entry->mvCloseQuietly();
    try {
        // The socket layer turns the send delay off on every socket it makes.
        entry->mvCreate(list, true);
        entry->mvConnect(list, true);
    } catch (CWinSocketException*) {
        entry->mvCloseQuietly();
        FreeAddrInfoW(list);
        throw;
    }
    FreeAddrInfoW(list);
    return entry.get();
}
