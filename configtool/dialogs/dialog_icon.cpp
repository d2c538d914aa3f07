/*
 * Finds the product's icon library through the registry and resolves its icon function on first
 * use. LoadDialogIcon gets the file from GetIconLibraryPath, loads it and keeps the function
 * pointer in a file-wide variable, so later calls skip both the registry and the loader.
 */
#include "configtool/dialogs/dialog_icon.h"

#include <dlfcn.h>

#include "foundation/registry/product.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"

namespace {

using IconExport = HICON (*)(const wchar_t* name, unsigned sizeCode);

IconExport gIconExport = nullptr;

// The Location value, read into a 275-character buffer with a limit of 260 bytes (so at most
// 129 characters).
std::wstring ReadLocation() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"";
    unsigned char data[275 * 2] = {};
    DWORD size = 260, type = REG_NONE;
    LONG rc = RegQueryValueExW(key, L"Location", nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return L"";
    return platform::RegStringText(data, size);
}

}  // namespace

std::wstring GetIconLibraryPath() {
    std::wstring folder = ReadLocation();
    // A relative value such as "lib" gives "", while "/opt/x" becomes "/opt/x/" before the library
    // name is added.
    if (folder.empty() || folder[0] != L'/') return L"";
    if (folder.back() != L'/') folder += L'/';
    return folder + kIconLibraryName;
}

HICON LoadDialogIcon(const wchar_t* name, unsigned sizeCode) {
    if (!gIconExport) {
        const std::wstring path = GetIconLibraryPath();
        if (path.empty()) return nullptr;
        void* library = dlopen(platform::ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        void* symbol = dlsym(library, "ghLoadZQPngImageIconAsPerDPI");
        // Without the export the handle is released here, since the pointer stays null and the
        // next call opens the library again.
        if (!symbol) {
            dlclose(library);
            return nullptr;
        }
        gIconExport = reinterpret_cast<IconExport>(symbol);
    }
    return gIconExport(name, sizeCode);
}
