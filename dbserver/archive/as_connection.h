#pragma once
// One link to one archive server: a worker thread that logs on through the archive-server
// link class with the connection's addresses (round-robin) and port, tells it the vaults this
// service serves, polls it for command blobs, runs each through a DbCmdHandler and returns the
// reply. It writes "Connected to archive server %s on port %d." at a log-on when the server
// has not been reported connected, and "Disconnected from archive server %s on port %d." once
// when such a link fails or is stopped while it polls; a changed vault list makes it log on
// again without either event. Every failure but a stop or a changed vault list costs a pause
// of about a second, and after each round of addresses in vain it waits about a second too.
// The connected flag is set at each log-on and follows the link's own report while polling.
//
// A stop signals the thread's stop event and aborts the link's exchange under way (the link's
// socket is shut down), so the thread ends within about a tenth of a second.
//
// Threads: construction, mvStart, mvSetVaults, mvStop and destruction belong to the main mail
// thread; mbIsConnected may be read from any thread. Destruction stops the thread and waits
// for it at most kStopWaitMs, except on the connection's own thread, which is only told to
// stop: what the thread uses lives in a shared state that the thread keeps alive until it
// ends, so a thread left running past the bound ends by itself without harm.
#include <atomic>
#include <memory>
#include <vector>

#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"
#include "platform/sync/handle.h"

class ASConnection {
public:
    // The longest a stop waits for the thread to end.
    static constexpr DWORD kStopWaitMs = 2000;

    // Not started: no thread, no stop event, empty vault list, not connected.
    ASConnection(const CString& sqlServer, const CString& server, std::vector<CString> addresses, LONG port);
    virtual ~ASConnection();
    ASConnection(const ASConnection&) = delete;
    ASConnection& operator=(const ASConnection&) = delete;

    // Sets the vault list, makes the stop event and starts the worker thread. Raises
    // _com_error (E_OUTOFMEMORY or the thread's failure) when the event or thread cannot be made.
    void mvStart(const std::vector<GUID>& vaults);
    // Replaces the vault list; a running thread logs on again with it.
    void mvSetVaults(const std::vector<GUID>& vaults);
    // Nothing when no thread was started; else signals the stop event, aborts the link and,
    // with `wait`, waits at most kStopWaitMs for the thread to end (never on the connection's
    // own thread).
    void mvStop(bool wait);
    // Waits at most `milliseconds` for the stopped thread to end: true once it has (or when
    // none was started). After one wait in vain, later ones do not wait.
    bool mbWaitForEnd(DWORD milliseconds);

    // True while the link is logged on.
    bool mbIsConnected() const;
    const CString& moGetServerName() const;
    const std::vector<CString>& moGetAddresses() const;
    LONG miGetPort() const;
    // The current vault-list text (under the connection's lock).
    CString moGetVaultList() const;

    // For each GUID, in order, its 36-character lower-case text and a line feed.
    static CString mvFormatVaultList(const std::vector<GUID>& vaults);

    struct Shared;

private:
    static unsigned mzdwThreadProc(void* parameter);

    std::shared_ptr<Shared> shared_;
    HANDLE thread_ = nullptr;
    unsigned threadId_ = 0;
    bool ended_ = false;
    bool givenUp_ = false;
};
