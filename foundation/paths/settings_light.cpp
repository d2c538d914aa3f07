/*
 * Answers where the product's folders and files are and which language it uses, from registry
 * values with fixed fallbacks. Registry keys are opened on first use and kept, and the install and
 * user data folders are cached once found. moGetLocation builds many places from others by calling
 * itself, so a change to one kind moves those that rest on it. Asking for the language can also
 * write: the first resolved code is stored for later calls.
 */
#include "foundation/paths/settings_light.h"

#include <string>

#include "foundation/paths/special_folder.h"
#include "foundation/registry/product.h"
#include "foundation/paths/language_code.h"
#include "platform/core/casefold.h"
#include "platform/core/environment.h"
#include "platform/fs/files.h"
#include "platform/registry/registry_api.h"
#include "platform/shell/shell.h"

namespace {

constexpr const wchar_t* kGlobalSettingsKey = L"Vaults\\_-Global\\Settings";
constexpr REGSAM kReadWrite = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
// The help site is a setting: the HKLM product value "HelpSite", else this address.
constexpr const wchar_t* kDefaultHelpSite = L"https://help.veltrano.example";

std::wstring Text(const CString& s) { return static_cast<const wchar_t*>(s); }

// An empty text stays empty instead of becoming "/", because moFolderOr and the caches take empty
// to mean that no value was found.
std::wstring AsFolder(std::wstring s) {
    if (!s.empty() && s.back() != L'/') s += L'/';
    return s;
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring ReplaceAll(std::wstring s, const std::wstring& from, const std::wstring& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text cannot loop. The searched text must not be empty, as it would match at every position.
    for (size_t at = s.find(from); at != std::wstring::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool IsSCode(const std::wstring& s) { return platform::EqualsNoCase(s, L"S"); }

}  // namespace

SettingsLight::SettingsLight() = default;
SettingsLight::~SettingsLight() = default;

Registry* SettingsLight::mpoUserKey() {
    // A failed open is not remembered, so the next call tries again. The returned pointer refers
    // to a member and lives no longer than this object.
    if (!userKeyOpen_) userKeyOpen_ = userKey_.mbOpen(HKEY_CURRENT_USER, kProductKeyPath, kReadWrite, 1);
    return userKeyOpen_ ? &userKey_ : nullptr;
}

Registry* SettingsLight::mpoMachineKey() {
    if (!machineKeyOpen_) machineKeyOpen_ = machineKey_.mbOpen(HKEY_LOCAL_MACHINE, kProductKeyPath, KEY_READ, 0);
    return machineKeyOpen_ ? &machineKey_ : nullptr;
}

Registry* SettingsLight::mpoMachineKeyView(bool view64) {
    // The references select the flag and key of one registry view, so both views share the code
    // below while each keeps its own open state.
    bool& open = view64 ? machineKey64Open_ : machineKey32Open_;
    Registry& key = view64 ? machineKey64_ : machineKey32_;
    if (!open) open = key.mbOpen(HKEY_LOCAL_MACHINE, kProductKeyPath, KEY_READ | (view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY), 0);
    return open ? &key : nullptr;
}

CString SettingsLight::moMachineValue(Registry* key, const wchar_t* name) {
    CString value;
    // A key that did not open and a value that cannot be read look the same to the caller: both
    // give an empty text.
    if (!key || !key->mbReadString(name, value)) return CString(L"");
    return value;
}

CString SettingsLight::moMachineFolder(const wchar_t* name) {
    return CString(AsFolder(Text(moMachineValue(mpoMachineKey(), name))).c_str());
}

// The folder of value `name`; when it is missing, the location of `baseKind` + `sub`, joined as
// they are (a missing base leaves `sub` relative).
CString SettingsLight::moFolderOr(const wchar_t* name, int baseKind, const wchar_t* sub) {
    // With "LanFileDir" set to "/srv/lan" the result is "/srv/lan/"; without it, a shared location
    // of "/opt/v" gives "/opt/v/LanFiles/".
    CString dir = moMachineFolder(name);
    if (dir.IsEmpty()) dir = moGetLocation(baseKind) + sub;
    return dir;
}

CString SettingsLight::moUserDataFolder() {
    CString base;
    // The local folder is preferred, then the roaming one, and the environment variable is the
    // last resort.
    if (!GetSpecialFolderPath(nullptr, base, CSIDL_LOCAL_APPDATA, TRUE) &&
        !GetSpecialFolderPath(nullptr, base, CSIDL_APPDATA, TRUE)) {
        wchar_t env[MAX_PATH] = {};
        DWORD n = GetEnvironmentVariableW(L"APPDATA", env, MAX_PATH);
        // When the buffer is too small the call returns the size it needs, so a result of MAX_PATH
        // or more means that the text was not delivered.
        base = (n > 0 && n < MAX_PATH) ? CString(env) : CString(L"");
    }
    std::wstring root = Text(base);
    // Without a base nothing is built, since the folders would otherwise be created under the
    // root.
    if (root.empty()) return CString(L"");
    while (root.size() > 1 && root.back() == L'/') root.pop_back();
    if (root.back() != L'/') root += L'/';
    std::wstring folder = root + L"VELTRANO/VELTRANO VLT/";
    // The "." after the closing separator makes this a test for a directory: a plain file of that
    // name does not pass.
    if (!FileExists(folder + L".")) {
        // A failure here shows later, when the folder is used; the location is the same.
        CreateDirectoryW((root + L"VELTRANO").c_str(), nullptr);
        // CreateDirectoryW makes one level at a time, so the parent has to come first.
        CreateDirectoryW((root + L"VELTRANO/VELTRANO VLT").c_str(), nullptr);
    }
    return CString(folder.c_str());
}

CString SettingsLight::moGetLocation(int kind) {
    switch (kind) {
    case 0:
    case 2:
    case 5:
        // An empty result is not a cached one: as long as the value is missing, each call reads
        // the registry again.
        if (installFolder_.IsEmpty()) installFolder_ = moMachineFolder(L"Location");
        return installFolder_;
    case 1:
        if (sharedInstallFolder_.IsEmpty()) sharedInstallFolder_ = moMachineFolder(L"SharedLocation");
        return sharedInstallFolder_;
    case 3:
        if (userDataFolder_.IsEmpty()) userDataFolder_ = moUserDataFolder();
        return userDataFolder_;
    case 4:
        return moFolderOr(L"LanFileDir", 1, L"LanFiles/");
    case 6:
        return moFolderOr(L"InsoBinDir", 1, L"FileFormats/InsoBin/");
    case 7:
        if (installFolder64_.IsEmpty())
            installFolder64_ = CString(AsFolder(Text(moMachineValue(mpoMachineKeyView(true), L"Location"))).c_str());
        return installFolder64_;
    case 8:
        // With a 64-bit location of "/opt/v/", no "LangDir" and language "DE" this gives
        // "/opt/v/Lang/DE/". The override replaces only the part before the language.
        return moFolderOr(L"LangDir", 7, L"Lang/") + moGetLanguage() + L"/";
    case 9: {
        std::wstring language = Text(moGetLanguage());
        std::wstring file = Text(moGetLocation(8)) + L"Foldersight.chm";
        // The English help file steps in only if it exists; otherwise the path for the user's
        // language is returned although no such file was found, so callers must expect a missing
        // file.
        if (!FileExists(file) && !platform::EqualsNoCase(language, L"GB")) {
            std::wstring english = ReplaceAll(file, L"/" + language + L"/", L"/GB/");
            if (FileExists(english)) return CString(english.c_str());
        }
        return CString(file.c_str());
    }
    case 10:
        return moFolderOr(L"DefaultDataDir", 7, L"Default Data/");
    case 11:
        return moFolderOr(L"DefaultCardDir", 7, L"Default Cards/");
    case 12: {
        // The parent of the string-file folder: "/opt/v/LanFiles/" loses its separator, is cut at
        // the last remaining one and gives "/opt/v/".
        std::wstring dir = Text(moGetLocation(4));
        while (!dir.empty() && dir.back() == L'/') dir.pop_back();
        size_t slash = dir.rfind(L'/');
        // A relative string-file folder of one component has no parent that can be named.
        if (slash == std::wstring::npos) return CString(L"");
        return CString((dir.substr(0, slash) + L"/").c_str());
    }
    case 13:
        return moFolderOr(L"DefConfigDir", 7, L"Default Configurations/");
    case 14:
        return moGetLocation(13) + L"VaultConfigurations.ini";
    case 15: {
        std::wstring site = Text(moMachineValue(mpoMachineKey(), L"HelpSite"));
        if (site.empty()) site = kDefaultHelpSite;
        while (!site.empty() && site.back() == L'/') site.pop_back();
        // The result is a format pattern, not a finished address: the caller has to fill in its
        // four %s fields.
        return CString((site + L"/%s/%s/Lumenvault/%s/%s").c_str());
    }
    case 16:
        if (installFolder32_.IsEmpty())
            installFolder32_ = CString(AsFolder(Text(moMachineValue(mpoMachineKeyView(false), L"Location"))).c_str());
        return installFolder32_;
    default:
        return CString(L"");
    }
}

CString SettingsLight::moGetLanguage() {
    Registry* user = mpoUserKey();
    // Without the user's key nothing is read or stored.
    if (!user) return CString(L"GB");

    Registry settings;
    bool settingsOpen = settings.mbOpen(user->key, kGlobalSettingsKey, kReadWrite, 1);
    CString stored;
    std::wstring language;
    if (settingsOpen && settings.mbReadString(L"0", stored)) {
        std::wstring value = Text(stored);
        // A stored code other than "S" ends the call without a write. An invalid one is answered
        // with "GB" and stays in the registry as it is.
        if (!IsSCode(value)) return CString(IsValidLanguageCode(value) ? value.c_str() : L"GB");
        // "S" stands for the standard language: store the real code from now on.
        language = L"GB";
    } else {
        Registry machine;
        CString fallback;
        if (!machine.mbOpen(HKEY_LOCAL_MACHINE, kProductKeyPath, kReadWrite, 0) ||
            !machine.mbReadString(L"DefaultLanguage", fallback))
            return CString(L"GB");
        language = Text(fallback);
        if (IsSCode(language)) language = L"GB";
        // Tested before the writes below, so that an invalid machine default is not copied into
        // the user's settings.
        if (!IsValidLanguageCode(language)) return CString(L"GB");
    }

    // Write failures leave the settings as they were; the language is right all the same.
    if (settingsOpen) settings.mbWriteString(L"0", language.c_str());
    // This is the value that UserInterfaceLanguage reads, so both functions agree after the first
    // resolution.
    user->mbWriteString(L"Language", language.c_str());
    Registry machine;
    if (machine.mbOpen(HKEY_LOCAL_MACHINE, kProductKeyPath, kReadWrite, 0))
        machine.mbWriteString(L"DefaultLanguage", language.c_str());
    Registry machine32;
    CString existing;
    // The 32-bit view is updated only where it already holds a default; the value is not created
    // there.
    if (machine32.mbOpen(HKEY_LOCAL_MACHINE, kProductKeyPath, kReadWrite | KEY_WOW64_32KEY, 0) &&
        machine32.mbReadString(L"DefaultLanguage", existing))
        machine32.mbWriteString(L"DefaultLanguage", language.c_str());
    return CString(language.c_str());
}
