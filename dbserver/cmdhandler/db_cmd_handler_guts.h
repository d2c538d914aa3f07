#pragma once
// The work of the command handler: the framing of a request and its reply, the dispatch of
// the seven commands and the commands themselves. One object serves the commands of one
// log-on, on the connection thread that made it.
//
// Request: int32 version (1), int32 command (1 to 7), then the command's arguments (texts in
// the CString form, or a reflected command for command 5). Reply: int32 HRESULT, the message
// text (empty on success), then on success only the command's output. Every failure ends in
// the reply: a raised _com_error gives its code and description; a standard-library exception
// (a request that ends too early, memory) gives E_OUTOFMEMORY with the product's display name
// and " Database server out of memory.".
//
// Commands 1 to 4 and 6 administer the indexing service of the machine the request names (the
// SQL Server's machine when it names none); command 5 queues a reflected command for the
// vault's other archive servers; command 7 sends a test mail. The logon password of command 3
// goes to the indexing service only: it is never written to a log, an event or a reply.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dbserver/cmdhandler/command_link.h"
#include "dbserver/vaultdb/db_connector.h"
#include "foundation/blob/blob.h"
#include "platform/atl/cstring.h"
#include "platform/com/com_ptr.h"
#include "platform/core/wintypes.h"
#include "suite/indexing/index_admin.h"

class ASCommandReflector;
class ReflectedCmd;

class DbCmdHandlerGuts {
public:
    // `sqlServer`: the SQL-server name of the connection set (machine, machine\instance...).
    // The test mail's account check connects through `sqlConnector`, which must outlive the
    // object.
    explicit DbCmdHandlerGuts(const CString& sqlServer, IDbConnector& sqlConnector = OdbcConnector());
    virtual ~DbCmdHandlerGuts();
    DbCmdHandlerGuts(const DbCmdHandlerGuts&) = delete;
    DbCmdHandlerGuts& operator=(const DbCmdHandlerGuts&) = delete;

    // Reads the request from its cursor and appends the reply to `reply`. Never throws.
    void mvHandleCommand(Blob& request, Blob& reply);
    // Runs command `command`; E_INVALIDARG "Invalid arguments to database server." for a
    // number outside 1 to 7.
    void mvDispatch(int32_t command, Blob& request, Blob& output);

    // The commands: each reads its arguments from the request, writes its output and raises
    // every failure as a _com_error.
    void mvHandleAddIndexCatalog(Blob& request, Blob& output);
    void mvHandleRemoveIndexCatalog(Blob& request, Blob& output);
    void mvHandleAddIndexScope(Blob& request, Blob& output);
    void mvHandleStartIndexing(Blob& request, Blob& output);
    void mvHandleReflectCommand(Blob& request, Blob& output);
    void mvHandleGetIndexScopes(Blob& request, Blob& output);
    void mvHandleTestMail(Blob& request, Blob& output);

    // Writes the result and the text (null as empty) in the reply layout; a failure of the
    // Blob while writing is swallowed.
    static void mvWriteResult(HRESULT hr, const wchar_t* text, Blob& reply);

    // The archive server whose log-on the commands come from (see command_link.h).
    void mvSetLink(const CommandLink& link) { link_ = link; }

    // Queues the command for one archive server (name, port) with its reflector, held back
    // from delivery until mvSettleReflections. Virtual so that a harness can take the queuing
    // in place of the process's reflectors.
    virtual void mvReflectToServer(const std::shared_ptr<ReflectedCmd>& command, const std::pair<CString, LONG>& server);
    // Lets the reflectors deliver every command queued by mvReflectToServer since the last
    // call (`deliver`), or takes each back out of its stack.
    void mvSettleReflections(bool deliver);

    const CString& moHost() const { return host_; }

private:
    // Machine selection and contact: the administration object of `machine` (the host when it
    // is empty).
    CComPtr<IAdminIndexServer> mpoContact(const CString& machine);

    CString sqlServer_;
    CString host_;
    CommandLink link_;
    // What command 5 has queued and not yet settled: each reflector with the stored command.
    std::vector<std::pair<std::shared_ptr<ASCommandReflector>, std::shared_ptr<Blob>>> heldReflections_;
    IDbConnector& sqlConnector_;
};
