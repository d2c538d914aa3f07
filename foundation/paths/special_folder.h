#pragma once
// A shell folder by CSIDL (local application data, roaming application data, common data,
// documents...). TRUE with the folder (no trailing '/') in `folder`; FALSE, leaving `folder`
// as it was, when the shell has no such folder or cannot make it. With `create` a missing
// folder is made. The owner window is not used. Any thread may call it.
#include "platform/atl/cstring.h"
#include "platform/shell/shell.h"

BOOL GetSpecialFolderPath(HWND owner, CString& folder, int csidl, BOOL create);
