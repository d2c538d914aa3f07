#include "dbserver/reflection/as_command_reflector.h"

#include <cstdint>
#include <exception>
#include <string>

#include "dbserver/reflection/reflector_folder.h"
#include "dbserver/service/service_module.h"
#include "foundation/socket/resolve_address.h"
#include "foundation/util/com_errors.h"
#include "platform/fs/files.h"
#include "platform/sync/wait.h"

namespace {

// The file base of the server, or the spelling of an existing stack file whose name differs
// from it only in letter case, so that a restart that first asks for another spelling of the
// server finds the commands left by the one before.
CString AdoptedFileBase(const CString& folder, const CString& base) {
    for (const wchar_t* extension : {L".qcmd", L".ncmd"}) {
        const CString wanted = AppendPathComponent(folder, base) + extension;
        const std::wstring found = platform::MatchFileNameNoCase(wanted.GetString());
        if (found != wanted.GetString()) {
            const size_t slash = found.rfind(L'/');
            const std::wstring name = found.substr(slash + 1);
            return CString(name.substr(0, name.size() - std::wstring(extension).size()).c_str());
        }
        if (GetFileAttributesW(wanted) != INVALID_FILE_ATTRIBUTES) return base;
    }
    return base;
}

std::shared_ptr<Blob> StoredForm(const ReflectedCmd& command) {
    std::shared_ptr<Blob> stored;
    try {
        stored = std::make_shared<Blob>();
        command.mvWriteStoredForm(*stored);
        stored->position = 0;
    } catch (const std::exception&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in ASCommandReflector::mvReflectCommand");
    }
    return stored;
}

bool IsNotFinal(int32_t status) { return status == REFLECT_S_BUSY || status == REFLECT_S_PENDING; }

}  // namespace

ASCommandReflector::ASCommandReflector(const CString& serverName, const CString& folder, const ReflectorSettings& settings)
    : CommandReflector(folder, AdoptedFileBase(folder, ReflectorFileBase(serverName)), settings),
      serverName_(serverName) {}

ASCommandReflector::~ASCommandReflector() {
    mvSignalStop();
    mbJoinWorker(INFINITE);
    socket_.mvCloseQuietly();
}

void ASCommandReflector::mvReflectCommand(const std::shared_ptr<ReflectedCmd>& command) {
    mvAddCommand(StoredForm(*command));
}

std::shared_ptr<Blob> ASCommandReflector::mpoReflectCommandHeld(const std::shared_ptr<ReflectedCmd>& command) {
    std::shared_ptr<Blob> stored = StoredForm(*command);
    mvAddHeldCommand(stored);
    return stored;
}

void ASCommandReflector::mvSetPort(LONG port) {
    const LONG before = port_.exchange(port);
    if (portSet_.exchange(true) && before != port) mvWakeWorker();
}

void ASCommandReflector::mvSignalStop() {
    CommandReflector::mvSignalStop();
    utility::CSingleLock lock(&socketLock_);
    // Wakes a connect, send or receive of the worker; the worker closes the socket itself.
    if (socket_.mbIsOpen()) winsock::shutdown(socket_.moGetHandle(), SD_BOTH);
}

void ASCommandReflector::mvOnStart() {
    std::weak_ptr<ASCommandReflector> self = weak_from_this();
    g_Module.mvQueueStopCall([self] {
        if (auto reflector = self.lock()) reflector->mvSignalStop();
    });
}

bool ASCommandReflector::mbDeliver(const std::shared_ptr<Blob>& command) {
    // Read before connecting: a command that cannot be read needs no server.
    std::shared_ptr<ReflectedCmd> parsed;
    const wchar_t* unreadable = nullptr;
    command->position = 0;
    try {
        parsed = ReflectedCmd::mpoCreateFromBlob(*command);
        if (!parsed) unreadable = L"its header is not of version 2";
    } catch (const std::exception&) {
        unreadable = L"it ends before its last field";
    }
    command->position = 0;
    if (unreadable) return mbSetAsideUnreadable(*command, unreadable);

    const LONG port = port_.load();
    if (!mbEnsureConnected(serverName_, port)) return false;
    return mbSendCommand(*parsed);
}

bool ASCommandReflector::mbEnsureConnected(const CString& server, LONG port) {
    if (hasConnectedPort_ && port == connectedPort_ && socket_.mbIsOpen()) return true;
    return mbConnect(server, port);
}

bool ASCommandReflector::mbConnect(const CString& server, LONG port) {
    if (mbStopRequested()) return false;
    CString portText;
    portText.Format(L"%ld", port);
    PADDRINFOW addresses = nullptr;
    if (ResolveAddress(server, portText, &addresses) != 0 || addresses == nullptr) return false;
    bool connected = false;
    try {
        {
            utility::CSingleLock lock(&socketLock_);
            socket_.mvCloseQuietly();
            // A stop that came before the socket existed finds nothing to shut down.
            if (mbStopRequested()) {
                FreeAddrInfoW(addresses);
                return false;
            }
            socket_.mvCreate(addresses, true);
        }
        socket_.mvConnect(addresses, false);
        connectedName_ = server;
        connectedPort_ = port;
        hasConnectedPort_ = true;
        connected = !mbStopRequested();
    } catch (CWinSocketException* error) {
        delete error;
        // An unconnected socket must not pass for the connection at the next delivery.
        utility::CSingleLock lock(&socketLock_);
        socket_.mvCloseQuietly();
    }
    FreeAddrInfoW(addresses);
    return connected;
}

bool ASCommandReflector::mbSendCommand(ReflectedCmd& command) {
    if (mbSendOnce(command)) return true;
    if (mbStopRequested() || !hasConnectedPort_ || !mbConnect(connectedName_, connectedPort_)) return false;
    return mbSendOnce(command);
}

bool ASCommandReflector::mbSendOnce(ReflectedCmd& command) {
    const int timeout = moSettings().ioTimeoutSeconds;
    try {
        command.mvSendHeader(socket_, timeout);
        int32_t status = 0;
        socket_.mvRead(&status, sizeof(status), timeout);
        while (IsNotFinal(status)) {
            if (mbStopRequested()) return false;
            socket_.mvRead(&status, sizeof(status), timeout);
        }
        return status == 0;
    } catch (CWinSocketException* error) {
        delete error;
    } catch (const std::exception&) {
        // A header that cannot be framed is not sent; it stays for the next walk.
    }
    return false;
}
