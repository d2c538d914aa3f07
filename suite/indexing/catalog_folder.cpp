#include "suite/indexing/catalog_folder.h"

#include <filesystem>
#include <system_error>

#include "foundation/paths/normal_path.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/fs/files.h"
#include "platform/shell/shell.h"

namespace indexing {

namespace {

namespace fs = std::filesystem;

constexpr char kMarkerName[] = ".indexing-catalog";

bool IsAtOrBelow(const std::wstring& path, const std::wstring& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == L'/');
}

// The common application-data folder, as the shell names it and as it really lies, for a
// location written in either form.
bool CommonFolders(std::wstring& named, std::wstring& real) {
    wchar_t common[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, common, CSIDL_COMMON_APPDATA, TRUE)) return false;
    named = common;
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(platform::NarrowPath(named)), ec);
    real = ec ? named : platform::FromUtf8(canonical.string());
    return true;
}

// The common folder that `location` lies in ("" when none, or when it lies in the state folder).
std::wstring BaseOf(const std::wstring& location) {
    std::wstring named, real;
    if (!CommonFolders(named, real)) return std::wstring();
    for (const std::wstring& base : {named, real}) {
        if (!IsAtOrBelow(location, base) || location == base) continue;
        if (IsAtOrBelow(location, base + L"/IndexingService")) return std::wstring();
        return base;
    }
    return std::wstring();
}

// Walks the components of `location` below `base`: each must be a folder and not a link; with
// `create` a missing one is made. False at the first that is not; `*madeLast` tells whether
// the last one was made.
bool WalkBelow(const std::wstring& base, const std::wstring& location, bool create, bool* madeLast,
               std::error_code& ec) {
    fs::path at = fs::path(platform::NarrowPath(base));
    const fs::path rest = fs::path(platform::NarrowPath(location.substr(base.size() + 1)));
    bool made = false;
    for (const fs::path& component : rest) {
        at /= component;
        made = false;
        fs::file_status status = fs::symlink_status(at, ec);
        if (status.type() == fs::file_type::not_found && create) {
            if (!fs::create_directory(at, ec) && ec) return false;
            made = true;
            continue;
        }
        if (ec || status.type() != fs::file_type::directory) {
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            return false;
        }
    }
    if (madeLast) *madeLast = made;
    return true;
}

}  // namespace

HRESULT MakeCatalogFolder(const std::wstring& location, const std::wstring& catalog, bool* made,
                          std::wstring& error) {
    *made = false;
    if (!IsAbsoluteNormalPath(location)) {
        error = L"The catalog location must be an absolute path without \".\" or \"..\" components.";
        return E_INVALIDARG;
    }
    const std::wstring base = BaseOf(location);
    if (base.empty()) {
        error = L"The catalog location must lie inside the common application-data folder.";
        return E_ACCESSDENIED;
    }
    std::error_code ec;
    if (!WalkBelow(base, location, true, made, ec)) {
        error = L"The catalog folder cannot be made: " + platform::FromUtf8(ec.message()) + L".";
        return ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels
                   ? E_ACCESSDENIED
                   : HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(ec.value()));
    }
    const std::string marker = platform::NarrowPath(location) + "/" + kMarkerName;
    const DWORD written = platform::CreateFileExclusive(marker, platform::ToUtf8(catalog) + "\n", 0644);
    if (written != ERROR_SUCCESS) {
        if (*made) RemoveDirectoryW(location.c_str());
        *made = false;
        if (written == ERROR_FILE_EXISTS) {
            error = L"Another catalog uses this location.";
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        }
        error = L"The catalog's marker file cannot be written.";
        return HRESULT_FROM_WIN32(written);
    }
    return S_OK;
}

void RemoveCatalogFolder(const CatalogRecord& catalog) {
    const std::wstring base = BaseOf(catalog.location);
    std::error_code ec;
    // A folder that was swapped for a link since, or made elsewhere, is left alone.
    if (base.empty() || !WalkBelow(base, catalog.location, false, nullptr, ec)) return;
    const fs::path marker = fs::path(platform::NarrowPath(catalog.location)) / kMarkerName;
    if (fs::symlink_status(marker, ec).type() == fs::file_type::regular) platform::RemoveFileDurably(marker.string());
    if (catalog.madeFolder) RemoveDirectoryW(catalog.location.c_str());
}

}  // namespace indexing
