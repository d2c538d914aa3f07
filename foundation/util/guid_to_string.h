#pragma once
// The text of a GUID as the system stores it (secret names, vault keys).
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

// 36 characters: lower-case hexadecimal in the groups 8-4-4-4-12 joined by '-', no braces.
// The empty text when the conversion fails; never throws for that.
CString GuidToString(const GUID& guid);
