// Command 5: a command that one archive server wants passed on to the other archive servers of
// its vault.
#include <map>

#include "dbserver/archive/archive_server_connections.h"
#include "dbserver/cmdhandler/db_cmd_handler_guts.h"
#include "dbserver/cmdhandler/index_admin_access.h"
#include "dbserver/reflection/as_command_reflectors.h"
#include "dbserver/reflection/reflected_cmd.h"
#include "foundation/util/guid_to_string.h"

bool CommandLink::mbServes(const GUID& vault) const {
    const CString line = GuidToString(vault) + L"\n";
    if (line.GetLength() == 1) return false;
    for (int at = vaultList.Find(line); at >= 0; at = vaultList.Find(line, at + 1)) {
        if (at == 0 || vaultList.GetString()[at - 1] == L'\n') return true;
    }
    return false;
}

void DbCmdHandlerGuts::mvHandleReflectCommand(Blob& request, Blob&) {
    std::shared_ptr<ReflectedCmd> command = ReflectedCmd::mpoCreateFromBlob(request);
    // A command that does not parse cannot be passed on: the sender is told so.
    if (!command) RaiseIfFailed(E_INVALIDARG, L"Invalid arguments to database server.");
    // The sender is the server of this link, and it may reach only the servers of its own
    // vaults: the vault and origin a request names are not trusted.
    if (!link_.mbServes(command->vaultGuid))
        RaiseIfFailed(E_ACCESSDENIED, L"The archive server does not serve the vault of the reflected command.");
    command->originServer = link_.server;
    // The main mail thread keeps the set under the full SQL-server name. A set that is not
    // there has no servers to give, and none is made for the look-up.
    VaultServerSet servers;
    ArchiveServerConnectionsHolder::mbFindVaultServers(sqlServer_, command->vaultGuid, servers);
    // The index holds one pair per server, with its current port; one server gets the command
    // once however its name is spelt.
    std::map<CString, LONG, ArchiveServerNameLess> targets;
    for (const VaultServer& server : servers)
        if (IsDifferentServer(command->originServer, server)) targets[server.first] = server.second;
    // All or nothing: the reply is a success only when every target holds the command on disk,
    // and a failure only when none does. Until then the reflectors hold it back, so a target
    // queued before another refuses has not been sent it when it is taken back.
    heldReflections_.clear();
    try {
        for (const auto& [name, port] : targets) mvReflectToServer(command, {name, port});
    } catch (...) {
        mvSettleReflections(false);
        throw;
    }
    mvSettleReflections(true);
}

void DbCmdHandlerGuts::mvReflectToServer(const std::shared_ptr<ReflectedCmd>& command,
                                         const std::pair<CString, LONG>& server) {
    std::shared_ptr<ASCommandReflector> reflector = ASCommandReflectors::moGetReflector(server.first, server.second);
    if (!reflector) return;
    heldReflections_.reserve(heldReflections_.size() + 1);
    std::shared_ptr<Blob> stored = reflector->mpoReflectCommandHeld(command);
    heldReflections_.emplace_back(std::move(reflector), std::move(stored));
}

void DbCmdHandlerGuts::mvSettleReflections(bool deliver) {
    // A failed take-back is reported by the reflector; the command's refusal stands.
    for (const auto& [reflector, stored] : heldReflections_) {
        if (deliver) reflector->mvReleaseCommand(stored);
        else reflector->mbTakeBackCommand(stored);
    }
    heldReflections_.clear();
}
