#pragma once
// The longest texts the commands take from an archive server, in UTF-16 units as the request
// carries them. Each is well past what a real catalog, scope or test mail uses, and keeps one
// request from handing the indexing service, its state or a mail texts of megabytes.
#include <cstddef>

#include "platform/atl/cstring.h"

// A machine name: a DNS name has at most 253 characters (a NetBIOS name 15).
inline constexpr size_t kMaxMachineNameUnits = 255;
// A catalog name, which becomes one folder name: the longest file name Windows and Linux take.
inline constexpr size_t kMaxCatalogNameUnits = 255;
// A catalog location, a scope path and a scope's alias (a UNC path): Linux's PATH_MAX, far
// past the 260 of Windows' MAX_PATH that a classic path is held to.
inline constexpr size_t kMaxIndexPathUnits = 4096;
// A scope's logon user: a user name of up to 256 characters (UNLEN) with its domain.
inline constexpr size_t kMaxLogonNameUnits = 512;
// A scope's logon password: the longest password a Windows logon takes (PWLEN).
inline constexpr size_t kMaxLogonPasswordUnits = 256;
// Each text of the test mail (settings, recipients, account, user, remark, address, vault,
// machine).
inline constexpr size_t kMaxTestMailTextUnits = 4096;

// Raises E_INVALIDARG, "The <what> is longer than <limit> characters.", when `text` holds more
// than `limit` UTF-16 units. The text itself is never part of the message.
void CheckTextLength(const CString& text, size_t limit, const wchar_t* what);
