#pragma once
// One language the settings dialog offers: its name from its offer file, its flag, its code
// ("GB") and whether it is the user-interface language (codes compared without regard to case).
#include "configtool/ui/dialog_ui.h"
#include "platform/atl/cstring.h"

struct LanguageEntry {
    CString displayName;
    dlg::BitmapPtr flag;
    CString code;
    bool current = false;
};
