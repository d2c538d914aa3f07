#include "dbserver/erp/erp_folder_roots.h"

#include "foundation/registry/product.h"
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
    std::wstring data;
    if (read == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        data.resize(size / sizeof(wchar_t) + 1);
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        read = RegQueryValueExW(key, kErpFolderRootsValueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                &got);
        data.resize(read == ERROR_SUCCESS ? got / sizeof(wchar_t) : 0);
    }
    RegCloseKey(key);
    if (read == ERROR_FILE_NOT_FOUND) return DefaultRoots();
    if (read != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
    std::vector<std::wstring> roots;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find(L'\0', start);
        if (end == std::wstring::npos) end = data.size();
        if (end > start) roots.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return roots;
}
