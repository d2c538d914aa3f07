#pragma once
// The indexing service's state as its file holds it, and the one way to change it.
//
// File (UTF-8, one record per line, fields separated by a tab; inside a field '%', tab, CR,
// LF and the other control characters are written %XX):
//     indexing-state 1
//     running <0|1>
//     catalog <name> <location> <folder made: 0|1>
//     scope <path> <alias> <exclude: 0|1> <logon name>      (of the catalog line above it)
// A missing file is the empty state (not running, no catalogs). A file that is larger than
// kMaxStateFileBytes or does not parse is refused with ERROR_FILE_CORRUPT and never
// overwritten, and a change that would make the file larger than that is refused, so the
// service never writes a file it cannot read back.
//
// Any thread of any process may call these; changes are serialised by the lock file.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/wintypes.h"

namespace indexing {

// The largest state file that is read or written: 16 MiB.
inline constexpr size_t kMaxStateFileBytes = size_t{16} << 20;

struct ScopeRecord {
    std::wstring path;
    std::wstring alias;
    bool exclude = false;
    std::wstring logon;
};

struct CatalogRecord {
    std::wstring name;
    std::wstring location;
    bool madeFolder = false;  // AddCatalog made the location's last folder
    std::vector<ScopeRecord> scopes;
};

struct IndexState {
    bool running = false;
    std::vector<CatalogRecord> catalogs;

    // The catalog of that name (letter case ignored), or null.
    CatalogRecord* mpoFindCatalog(const std::wstring& name);
};

ScopeRecord* FindScopeByPath(CatalogRecord& catalog, const std::wstring& path);
ScopeRecord* FindScopeByAlias(CatalogRecord& catalog, const std::wstring& alias);

std::string FormatState(const IndexState& state);
// False when the text is not a whole state file.
bool ParseState(const std::string& text, IndexState& state);

// The folder of the state file and its lock (made when missing), "" when it cannot be made.
std::wstring StateFolder();

// Reads the state. S_OK, or a failure HRESULT with a description in `error`.
HRESULT ReadState(IndexState& state, std::wstring& error);

// Reads the state under the lock and hands it to `change`; when that returns S_OK the state
// is written back, and then `written` (when given) runs, before the lock is let go. The
// HRESULT of `change` (with the description it set in `error`), of the read or of the write;
// a state that would grow past kMaxStateFileBytes is not written, with
// HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), and the file stays as it was.
HRESULT UpdateState(const std::function<HRESULT(IndexState& state, std::wstring& error)>& change,
                    std::wstring& error, const std::function<void()>& written = nullptr);

}  // namespace indexing
