#pragma once
// The archive server on whose link a command handler runs: its name and the vault-list text
// the connection thread sent to the link (for each vault its GUID text and a line feed).
// Command 5 is taken only for a vault of this list and always names this server as the
// command's origin, whatever the request says: a server can reflect only within its own vaults.
// A handler made without a link takes no command 5.
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

struct CommandLink {
    CString server;
    CString vaultList;

    // Whether the vault's GUID text is one line of the vault list.
    bool mbServes(const GUID& vault) const;
};
