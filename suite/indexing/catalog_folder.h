#pragma once
// The folder of a catalog's index. Catalog folders lie inside the common application-data
// folder, outside the service's own state folder; nothing here follows a symbolic link below
// that folder or touches anything outside it.
#include <string>

#include "platform/core/wintypes.h"
#include "suite/indexing/index_state.h"

namespace indexing {

// Makes the missing folders of `location` and the catalog's marker file in its last one.
// `*made` tells whether that last folder was made here. A failure (E_INVALIDARG for a path
// that is not absolute and plain, E_ACCESSDENIED for one outside the common application-data
// folder or through a link, ERROR_ALREADY_EXISTS when another catalog's marker is there, the
// file system's error) leaves no marker, with a description in `error`.
HRESULT MakeCatalogFolder(const std::wstring& location, const std::wstring& catalog, bool* made,
                          std::wstring& error);

// Removes the catalog's marker file and, when the catalog made it, its folder once empty.
// Failures are ignored: what cannot be removed stays.
void RemoveCatalogFolder(const CatalogRecord& catalog);

}  // namespace indexing
