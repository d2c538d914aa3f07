// Command 5: a command that one archive server wants passed on to the other archive servers of
// its vault.
#include "dbserver/cmdhandler/db_cmd_handler_guts.h"
#include "dbserver/cmdhandler/index_admin_access.h"
#include "dbserver/reflection/as_command_reflectors.h"

void DbCmdHandlerGuts::mvHandleReflectCommand(Blob&, Blob&) {
    RaiseIfFailed(E_NOTIMPL, L"Command reflection is not available yet.");
}

void DbCmdHandlerGuts::mvReflectToServer(const std::shared_ptr<ReflectedCmd>& command,
                                         const std::pair<CString, LONG>& server) {
    // No reflector (none can be made yet) means nothing to queue.
    if (std::shared_ptr<ASCommandReflector> reflector = ASCommandReflectors::moGetReflector(server.first, server.second))
        reflector->mvReflectCommand(command);
}
