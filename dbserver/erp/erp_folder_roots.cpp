#include "dbserver/erp/erp_folder_roots.h"

#include <algorithm>
#include <string>

#include "foundation/registry/product.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/shell/shell.h"

namespace {

std::vector<std::wstring> DefaultRoots() {
    wchar_t common[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, common, CSIDL_COMMON_APPDATA, TRUE)) return {};
    return {std::wstring(common)};
}

}  // namespace

std::vector<std::wstring> ReadErpFolderRoots() {
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, KEY_READ, &key);
    if (opened == ERROR_FILE_NOT_FOUND) return DefaultRoots();
    if (opened != ERROR_SUCCESS) return {};
    DWORD type = REG_NONE;
    DWORD size = 0;
    LSTATUS read = RegQueryValueExW(key, kErpFolderRootsValueName, nullptr, &type, nullptr, &size);
    std::string data;
    if (read == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        data.resize(size);
        DWORD got = size;
        read = RegQueryValueExW(key, kErpFolderRootsValueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                &got);
        data.resize(read == ERROR_SUCCESS ? std::min<size_t>(got, data.size()) : 0);
    }
    RegCloseKey(key);
    if (read == ERROR_FILE_NOT_FOUND) return DefaultRoots();
    if (read != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
    // UTF-16LE strings, each ended by a 16-bit NUL, the list by an empty one.
    std::vector<std::wstring> roots;
    for (size_t at = 0; at + 1 < data.size();) {
        const std::wstring root = platform::RegStringText(data.data() + at, data.size() - at);
        if (root.empty()) {
            at += 2;
            continue;
        }
        at += platform::ToUtf16LE(root).size() + 2;
        roots.push_back(root);
    }
    return roots;
}
