#include "dbserver/cardlist/reg_key_check.h"

#include <vector>

#include "foundation/registry/product.h"
#include "platform/core/casefold.h"

namespace NS_CLIST {

namespace {

std::vector<std::wstring_view> KeyParts(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    while (!path.empty()) {
        const size_t cut = path.find(L'\\');
        const std::wstring_view part = path.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        if (cut == std::wstring_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

// Whether `parts` begin with the parts of `prefix`, compared without case.
bool Under(const std::vector<std::wstring_view>& parts, std::wstring_view prefix) {
    const std::vector<std::wstring_view> wanted = KeyParts(prefix);
    if (parts.size() < wanted.size()) return false;
    for (size_t i = 0; i < wanted.size(); ++i)
        if (!platform::EqualsNoCase(parts[i], wanted[i])) return false;
    return true;
}

}  // namespace

RegKeyCheck::RegKeyCheck(std::wstring_view trigger) {
    const size_t first = trigger.find(L'\\');
    const size_t last = trigger.rfind(L'\\');
    if (first == std::wstring_view::npos) return;
    const std::wstring_view rootName = trigger.substr(0, first);
    subkey_ = first == last ? std::wstring() : std::wstring(trigger.substr(first + 1, last - first - 1));
    valueName_ = std::wstring(trigger.substr(last + 1));
    // An empty value name would name the key's default value, which no trigger means.
    if (valueName_.empty()) return;
    static const struct {
        const wchar_t* name;
        HKEY key;
    } roots[] = {{L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                 {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                 {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                 {L"HKEY_USERS", HKEY_USERS},
                 {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
    for (const auto& root : roots)
        if (platform::EqualsNoCase(rootName, root.name)) root_ = root.key;
}

bool RegKeyCheck::mbUnderSystemKey() const {
    if (!root_) return false;
    std::vector<std::wstring_view> parts = KeyParts(subkey_);
    for (std::wstring_view part : parts)
        if (part == L"." || part == L"..") return true;
    if (root_ == HKEY_CLASSES_ROOT) return true;
    if (root_ == HKEY_CURRENT_USER) return Under(parts, kProductKeyPath);
    if (root_ != HKEY_LOCAL_MACHINE) return false;
    return Under(parts, kProductKeyPath) || Under(parts, L"Software\\Classes") ||
           Under(parts, L"SYSTEM\\CurrentControlSet\\Services");
}

bool RegKeyCheck::mbTestAndDelete() const {
    if (!root_ || mbUnderSystemKey()) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
    const bool present = RegQueryValueExW(key, valueName_.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    // Whether the deletion works does not matter: the request was seen and is served now.
    if (present) RegDeleteValueW(key, valueName_.c_str());
    RegCloseKey(key);
    return present;
}

}  // namespace NS_CLIST
