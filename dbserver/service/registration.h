#pragma once
// The registry entries of TesmiraDbServer's registration. Results are Win32 codes; a key or
// value that is already gone counts as removed.
#include <string>

#include "platform/core/wintypes.h"

// HKCR\AppID\{ED9C104F-...} with the default value "TesmiraDbServer", and
// HKCR\AppID\TesmiraDbServer.EXE with AppID = "{ED9C104F-...}". HKCR\AppID itself stays.
DWORD RegisterAppIdKeys();
// Removes both keys with their values (LocalService and ServiceParameters included).
DWORD UnregisterAppIdKeys();

// The type library TESMIRADBSERVERLib 1.0 under HKCR\TypeLib\{6A11A26F-...}\1.0: its name,
// "0\win64" = the program (which carries the library), FLAGS = "0", HELPDIR = its folder.
DWORD RegisterTypeLibraryKeys(const std::wstring& programPath);
// Removes version 1.0, and the library's key when no other version is left.
DWORD UnregisterTypeLibraryKeys();

// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with
// EventMessageFile = the program and TypesSupported = 7.
DWORD RegisterEventSourceKey(const std::wstring& sourceName, const std::wstring& programPath);

// The full path of the running program; empty when it cannot be had.
std::wstring ProgramPath();
