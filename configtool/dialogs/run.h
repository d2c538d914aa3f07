#pragma once
// The configuration tool's run: loads the program's string file (its own file name's base, the
// string-file folder, the user-interface language), makes the settings dialog modeless and
// runs the message loop until it quits. The exit code: 1 after OK, 2 after Cancel, 0 when the
// dialog cannot be made.
#include <string>

#include "configtool/ui/dialog_ui.h"

int Run(dlg::DialogSystem& system, const std::wstring& programFolder = L"");
