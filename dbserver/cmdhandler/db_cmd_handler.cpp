#include "dbserver/cmdhandler/db_cmd_handler.h"

#include "dbserver/cmdhandler/db_cmd_handler_guts.h"

DbCmdHandler::DbCmdHandler(const CString& sqlServer) : guts_(std::make_unique<DbCmdHandlerGuts>(sqlServer)) {}

DbCmdHandler::DbCmdHandler(const CString& sqlServer, const CommandLink& link) : DbCmdHandler(sqlServer) {
    guts_->mvSetLink(link);
}

DbCmdHandler::~DbCmdHandler() = default;

void DbCmdHandler::mvHandleCommand(Blob& request, Blob& reply) { guts_->mvHandleCommand(request, reply); }
