// Until the commands are built, every request gets E_NOTIMPL in the reply layout.
#include "dbserver/cmdhandler/db_cmd_handler.h"

#include "platform/core/winerror.h"

class DbCmdHandlerGuts {};

DbCmdHandler::DbCmdHandler(const CString&) : guts_(std::make_unique<DbCmdHandlerGuts>()) {}

DbCmdHandler::~DbCmdHandler() = default;

void DbCmdHandler::mvHandleCommand(Blob&, Blob& reply) {
    try {
        reply << static_cast<int32_t>(E_NOTIMPL) << CString();
    } catch (...) {
    }
}
