#pragma once
// The command reflector of one archive server: it delivers each stored command's operation
// header over TCP, in the header framing, and reads the server's 32-bit statuses: 0 delivers
// the command, 0x80040426 (busy) and 0x00040400 are not final and the next status is read,
// any other status, a failed connection or a time-out leaves the command for the next walk
// after one reconnect and second try. Only the header goes out: the carried value, the vault
// and the origin stay with the service.
//
// The connection stays open between deliveries and is reopened when the port changes or an
// exchange fails. A stop shuts the socket down, so a connect, send or status read that waits
// on a stalled server ends at once, and "busy" statuses are read only until the stop.
//
// Made and held by ASCommandReflectors (by shared pointer); the port is written by any
// thread, the connection is the worker's alone.
#include <atomic>
#include <memory>

#include "dbserver/reflection/command_reflector.h"
#include "dbserver/reflection/reflected_cmd.h"
#include "foundation/socket/win_socket.h"
#include "foundation/util/critical_section.h"
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

// The statuses an archive server sends while the operation is still under way.
inline constexpr HRESULT REFLECT_S_BUSY = hr_of(0x80040426);
inline constexpr HRESULT REFLECT_S_PENDING = hr_of(0x00040400);

class ASCommandReflector : public CommandReflector, public std::enable_shared_from_this<ASCommandReflector> {
public:
    // Opens the stacks in `folder` under the archive server's file base (a stack file that
    // differs from it only in letter case is adopted). Raises a _com_error when a stack can
    // neither be loaded nor set aside. The worker is started by mbStartWorker.
    ASCommandReflector(const CString& serverName, const CString& folder, const ReflectorSettings& settings = {});
    ~ASCommandReflector() override;

    // Queues the command in its stored form for this archive server. Raises E_OUTOFMEMORY
    // "Out of memory in ASCommandReflector::mvReflectCommand" when it cannot be written, and
    // the queue's file errors.
    void mvReflectCommand(const std::shared_ptr<ReflectedCmd>& command);
    // The same, held back from delivery (see CommandReflector::mvAddHeldCommand); returns the
    // stored form to release or take back.
    std::shared_ptr<Blob> mpoReflectCommandHeld(const std::shared_ptr<ReflectedCmd>& command);

    const CString& moServerName() const { return serverName_; }
    LONG miGetPort() const { return port_.load(); }
    // Stores the server's current port. A change of a port set before wakes the worker, so
    // the commands waiting for the server go to its new port at once.
    void mvSetPort(LONG port);

    // Sets the stop, shuts the open socket down. Any thread (the service's stop call).
    void mvSignalStop() override;

protected:
    // Queues the service's stop call for this reflector.
    void mvOnStart() override;
    bool mbDeliver(const std::shared_ptr<Blob>& command) override;

private:
    bool mbEnsureConnected(const CString& server, LONG port);
    bool mbConnect(const CString& server, LONG port);
    bool mbSendCommand(ReflectedCmd& command);
    bool mbSendOnce(ReflectedCmd& command);

    const CString serverName_;
    std::atomic<LONG> port_{0};
    std::atomic<bool> portSet_{false};
    CString connectedName_;
    LONG connectedPort_ = 0;
    bool hasConnectedPort_ = false;
    // Guards the socket's handle against the stop's shutdown from another thread.
    utility::CCriticalSection socketLock_;
    CWinSocket socket_;
};
