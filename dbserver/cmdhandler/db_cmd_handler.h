#pragma once
// Turns one command blob from an archive server into one reply blob. One handler is made for
// each log-on of an archive-server connection thread and runs every command of that log-on
// on that thread. mvHandleCommand never throws: every failure of a command ends in the reply
// (int32 HRESULT, then the message text in the CString form, then the output on success).
#include <memory>

#include "dbserver/cmdhandler/command_link.h"
#include "foundation/blob/blob.h"
#include "platform/atl/cstring.h"

class DbCmdHandlerGuts;

class DbCmdHandler {
public:
    // `sqlServer` is the name of the connection set's SQL Server (machine or machine\instance).
    explicit DbCmdHandler(const CString& sqlServer);
    // A handler for the commands of `link`'s log-on (see command_link.h).
    DbCmdHandler(const CString& sqlServer, const CommandLink& link);
    virtual ~DbCmdHandler();
    DbCmdHandler(const DbCmdHandler&) = delete;
    DbCmdHandler& operator=(const DbCmdHandler&) = delete;

    // Reads the request from its cursor and appends the reply to `reply` (empty on entry).
    void mvHandleCommand(Blob& request, Blob& reply);

private:
    std::unique_ptr<DbCmdHandlerGuts> guts_;
};
