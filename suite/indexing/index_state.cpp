/*
 * Turns the service's state into lines of text and back, and reads or replaces the file that holds
 * them. FormatState and ParseState are a pair: what one writes the other must accept, so a change
 * to the line format has to be made in both. ReadState takes no lock and gives a snapshot.
 * UpdateState takes the lock file, reads afresh, lets the caller edit the records and then writes
 * them, so a caller must not carry records from an earlier ReadState into it.
 */
#include "suite/indexing/index_state.h"

#include <cstdio>
#include <sstream>

#include "platform/core/atomic_file.h"
#include "platform/core/casefold.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/fs/append_file.h"
#include "platform/fs/files.h"
#include "platform/shell/shell.h"

namespace indexing {

namespace {

// ParseState compares the first line with this text exactly, so a changed header makes existing
// state files count as damaged.
constexpr char kHeader[] = "indexing-state 1";
constexpr wchar_t kFolderName[] = L"IndexingService";

// Works on the UTF-8 bytes, so characters beyond ASCII pass through unchanged. Escaping '%' itself
// keeps the text reversible: a tab becomes %09 and a typed "%09" becomes %2509.
std::string Escape(const std::wstring& text) {
    std::string out;
    // The byte must be unsigned: as a negative char, the bytes of non-ASCII characters would pass
    // the c < 0x20 test and be escaped.
    for (unsigned char c : platform::ToUtf8(text)) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            // Room for '%', two digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Takes upper-case digits alone, which is what Escape writes; -1 stands for anything else,
// lower-case a to f included.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gathers all bytes before converting, because one character may span several UTF-8 bytes. On
// failure out is left as it was.
bool Unescape(const std::string& field, std::wstring& out) {
    std::string bytes;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            bytes += field[i];
            continue;
        }
        // Both digits must lie inside the field: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
        // "%41" has size 3 and passes.
        if (i + 2 >= field.size()) return false;
        const int high = HexDigit(field[i + 1]), low = HexDigit(field[i + 2]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    out = platform::FromUtf8(bytes);
    return true;
}

// Keeps empty fields, so a scope without alias or logon name still has its five. The result has at
// least one field even for an empty line, which lets ParseState read fields[0] unchecked.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Accepts exactly "0" or "1"; anything else makes the whole file count as damaged.
bool Flag(const std::string& field, bool& out) {
    if (field != "0" && field != "1") return false;
    out = field == "1";
    return true;
}

std::string StatePath(const std::wstring& folder) { return platform::NarrowPath(folder + L"/catalogs.state"); }

// Sets state only on success. The caller decides about locking: UpdateState calls this with the
// lock held, ReadState without it.
HRESULT ReadStateIn(const std::wstring& folder, IndexState& state, std::wstring& error) {
    std::string text;
    DWORD read = platform::ReadWholeFile(StatePath(folder), kMaxStateFileBytes, &text);
    // The file does not exist until the first change is saved, so its absence is a normal start
    // and not an error.
    if (read == ERROR_FILE_NOT_FOUND) {
        state = IndexState();
        return S_OK;
    }
    if (read != ERROR_SUCCESS) {
        error = L"The indexing service cannot read its state file.";
        // A file over the size limit is reported as corrupt, the same result as one that does not
        // parse; other read errors keep their own code.
        return HRESULT_FROM_WIN32(read == ERROR_FILE_TOO_LARGE ? ERROR_FILE_CORRUPT : read);
    }
    IndexState parsed;
    if (!ParseState(text, parsed)) {
        error = L"The indexing service's state file is damaged.";
        return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    }
    state = std::move(parsed);
    return S_OK;
}

}  // namespace

// The pointer leads into the catalogs vector and is valid until that vector changes or the state
// is destroyed.
CatalogRecord* IndexState::mpoFindCatalog(const std::wstring& name) {
    for (CatalogRecord& catalog : catalogs)
        if (platform::EqualsNoCase(catalog.name, name)) return &catalog;
    return nullptr;
}

// Paths are compared exactly, so /data/Docs and /data/docs are two scopes.
ScopeRecord* FindScopeByPath(CatalogRecord& catalog, const std::wstring& path) {
    for (ScopeRecord& scope : catalog.scopes)
        if (scope.path == path) return &scope;
    return nullptr;
}

ScopeRecord* FindScopeByAlias(CatalogRecord& catalog, const std::wstring& alias) {
    // Scopes without an alias hold an empty one; without this test an empty search would return
    // the first of them.
    if (alias.empty()) return nullptr;
    for (ScopeRecord& scope : catalog.scopes)
        if (platform::EqualsNoCase(scope.alias, alias)) return &scope;
    return nullptr;
}

// Scopes follow their catalog's line directly, since a scope line carries no catalog name. Vector
// order is file order, so scopes keep the order in which they were added.
std::string FormatState(const IndexState& state) {
    std::string text = std::string(kHeader) + "\nrunning\t" + (state.running ? "1" : "0") + "\n";
    for (const CatalogRecord& catalog : state.catalogs) {
        text += "catalog\t" + Escape(catalog.name) + "\t" + Escape(catalog.location) + "\t" +
                (catalog.madeFolder ? "1" : "0") + "\n";
        for (const ScopeRecord& scope : catalog.scopes)
            text += "scope\t" + Escape(scope.path) + "\t" + Escape(scope.alias) + "\t" + (scope.exclude ? "1" : "0") +
                    "\t" + Escape(scope.logon) + "\n";
    }
    return text;
}

// Builds a separate state and hands it over at the end, so a damaged file leaves the caller's
// state untouched. An unknown record, a wrong field count or an empty line refuses the whole text:
// skipping it would drop it from the file at the next write.
bool ParseState(const std::string& text, IndexState& state) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader) return false;
    IndexState parsed;
    bool sawRunning = false;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = Fields(line);
        if (fields[0] == "running" && fields.size() == 2 && !sawRunning) {
            if (!Flag(fields[1], parsed.running)) return false;
            sawRunning = true;
        } else if (fields[0] == "catalog" && fields.size() == 4) {
            CatalogRecord catalog;
            if (!Unescape(fields[1], catalog.name) || !Unescape(fields[2], catalog.location) ||
                !Flag(fields[3], catalog.madeFolder))
                return false;
            // From here on, scope lines belong to this catalog, until the next catalog line.
            parsed.catalogs.push_back(std::move(catalog));
        } else if (fields[0] == "scope" && fields.size() == 5 && !parsed.catalogs.empty()) {
            ScopeRecord scope;
            if (!Unescape(fields[1], scope.path) || !Unescape(fields[2], scope.alias) ||
                !Flag(fields[3], scope.exclude) || !Unescape(fields[4], scope.logon))
                return false;
            parsed.catalogs.back().scopes.push_back(std::move(scope));
        } else {
            return false;
        }
    }
    // The running line is required exactly once: a second one fails the !sawRunning test above,
    // and none at all fails here.
    if (!sawRunning) return false;
    state = std::move(parsed);
    return true;
}

std::wstring StateFolder() {
    wchar_t common[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, common, CSIDL_COMMON_APPDATA, TRUE)) return std::wstring();
    std::wstring folder = std::wstring(common) + L"/" + kFolderName;
    // CreateDirectoryW also fails when the folder exists already, so the attributes decide then; a
    // plain file of that name gives the empty result.
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetFileAttributesW(folder.c_str()) != FILE_ATTRIBUTE_DIRECTORY)
        return std::wstring();
    return folder;
}

HRESULT ReadState(IndexState& state, std::wstring& error) {
    const std::wstring folder = StateFolder();
    if (folder.empty()) {
        error = L"The indexing service cannot make its folder in the common application-data folder.";
        return E_FAIL;
    }
    return ReadStateIn(folder, state, error);
}

// Holds the lock from before the read until after written has run, so two changes cannot both
// start from the same old state.
HRESULT UpdateState(const std::function<HRESULT(IndexState& state, std::wstring& error)>& change,
                    std::wstring& error, const std::function<void()>& written) {
    const std::wstring folder = StateFolder();
    if (folder.empty()) {
        error = L"The indexing service cannot make its folder in the common application-data folder.";
        return E_FAIL;
    }
    // The lock is on a file of its own because each write replaces catalogs.state by a rename; a
    // lock on that file would stay with the replaced one.
    platform::AppendFile lock;
    platform::AppendFileOptions options;
    // Waits for another holder to finish instead of failing at once.
    options.hold = platform::AppendHold::kWait;
    options.mode = 0644;
    options.followLinks = false;
    if (DWORD opened = lock.Open(platform::NarrowPath(folder + L"/.lock"), options); opened != ERROR_SUCCESS) {
        error = L"The indexing service cannot lock its state file.";
        return HRESULT_FROM_WIN32(opened);
    }
    IndexState state;
    if (HRESULT hr = ReadStateIn(folder, state, error); FAILED(hr)) return hr;
    // Compares with S_OK rather than using FAILED, so a change may also return S_FALSE to end
    // without a write; the caller gets that value back.
    if (HRESULT hr = change(state, error); hr != S_OK) return hr;
    const std::string text = FormatState(state);
    // Checked before the write, while the old file is still in place. A text of exactly 16777216
    // bytes is still accepted.
    if (text.size() > kMaxStateFileBytes) {
        error = L"The change would make the indexing service's state larger than it can read back (16 MiB).";
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    }
    if (DWORD wrote = platform::WriteFileAtomically(StatePath(folder), text, 0644); wrote != ERROR_SUCCESS) {
        error = L"The indexing service cannot write its state file.";
        return HRESULT_FROM_WIN32(wrote);
    }
    // Runs only after the write succeeded, so what it does outside the file cannot get ahead of
    // the saved state.
    if (written) written();
    return S_OK;
}

}  // namespace indexing
