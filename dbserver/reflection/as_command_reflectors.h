#pragma once
// The process-wide map of command reflectors, one per archive server (names compare without
// case). A reflector keeps the commands queued for its archive server on disk and delivers
// them until the server acknowledges each.
#include <memory>

#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

class ReflectedCmd;

class ASCommandReflector {
public:
    virtual ~ASCommandReflector() = default;
    // Queues the command for delivery to this reflector's archive server. Raises _com_error
    // when it cannot be queued (out of memory, a command-stack file that cannot be written).
    virtual void mvReflectCommand(const std::shared_ptr<ReflectedCmd>& command) = 0;
};

class ASCommandReflectors {
public:
    // The reflector of `server`, made (and its worker started) when missing; stores `port`
    // in it. Raises _com_error (E_OUTOFMEMORY) when a new reflector cannot be made. Callable
    // from any thread.
    static std::shared_ptr<ASCommandReflector> moGetReflector(const CString& server, LONG port);
};
