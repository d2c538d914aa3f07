#pragma once
// The names in one folder, for callers that tidy up what they left there themselves.
#include <string>
#include <vector>

#include "platform/core/wintypes.h"

namespace platform {

// The names of the regular files directly in `folder` (not "." or "..", no directories, no
// symbolic links), in no particular order, into `names`. ERROR_SUCCESS, or the Windows
// number of the failure (ERROR_PATH_NOT_FOUND when the folder does not exist); `names` is
// then empty.
DWORD ListRegularFiles(const std::wstring& folder, std::vector<std::wstring>& names);

}  // namespace platform
