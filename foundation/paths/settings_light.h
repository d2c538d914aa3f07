#pragma once
// Resolves the product's folders, files and URL patterns by location kind from the product's
// registry values, and the user-interface language.
//
// A SettingsLight lives as a local of the code that needs a location and belongs to the thread
// that made it. Kinds 0, 1, 2, 3, 5, 7 and 16 are resolved once per object (a kind that was not
// found is tried again on the next request); the others read the registry on every request.
// Folders come back with a trailing '/'. Nothing raises for a missing value: the result is ""
// or the kind's fallback.
#include "foundation/registry/registry.h"
#include "platform/atl/cstring.h"

class SettingsLight {
public:
    SettingsLight();
    virtual ~SettingsLight();
    SettingsLight(const SettingsLight&) = delete;
    SettingsLight& operator=(const SettingsLight&) = delete;

    // 0, 2, 5 install folder; 1 shared install folder; 3 per-user data folder (made when
    // missing); 4 string-file folder; 6 file-format binaries; 7 install folder of the 64-bit
    // view; 8 help folder of the user-interface language; 9 the help file in it (the "GB" one
    // when the language has none); 10 default data; 11 default cards; 12 parent of the
    // string-file folder; 13 default configurations; 14 the vault configurations file; 15 the
    // help URL pattern; 16 install folder of the 32-bit view; any other kind "".
    CString moGetLocation(int kind);

    // The user-interface language code ("GB" when none is set or the stored one is not a plain
    // code). May write the language back to the product's settings (see the .cpp).
    CString moGetLanguage();

private:
    Registry* mpoUserKey();
    Registry* mpoMachineKey();
    Registry* mpoMachineKeyView(bool view64);
    CString moMachineValue(Registry* key, const wchar_t* name);
    CString moMachineFolder(const wchar_t* name);
    CString moFolderOr(const wchar_t* name, int baseKind, const wchar_t* sub);
    CString moUserDataFolder();

    Registry userKey_;
    Registry machineKey_;
    Registry machineKey32_;
    Registry machineKey64_;
    CString installFolder_;
    CString sharedInstallFolder_;
    CString userDataFolder_;
    CString installFolder32_;
    CString installFolder64_;
    bool userKeyOpen_ = false;
    bool machineKeyOpen_ = false;
    bool machineKey32Open_ = false;
    bool machineKey64Open_ = false;
};
