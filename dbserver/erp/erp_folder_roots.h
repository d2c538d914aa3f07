#pragma once
// The folders under which the ERP jobs may use an import rule's folder or an export batch's
// output folder: the REG_MULTI_SZ value "ErpFolderRoots" of the MailService key, one absolute
// folder per string, as the administrator set it. When the value is missing the one root is the
// machine's common application-data folder. A value of another type, or one that cannot be
// read, gives no root at all, so every folder is refused rather than any allowed. Empty strings
// are left out; the folders are checked (absolute, resolved) where they are used. Read anew at
// every call; any thread may call it.
#include <string>
#include <vector>

inline constexpr wchar_t kErpFolderRootsValueName[] = L"ErpFolderRoots";

std::vector<std::wstring> ReadErpFolderRoots();
