#pragma once
// The dialog's window icon from the product's icon library, a shared object in the install
// folder (the HKLM product value "Location") that exports ghLoadZQPngImageIconAsPerDPI. The
// library is loaded only from an absolute install folder; once its export was found it stays
// loaded for the rest of the process. User-interface thread only.
#include <string>

#include "configtool/ui/dialog_ui.h"

using HICON = const dlg::IconImage*;

inline constexpr wchar_t kIconLibraryName[] = L"Pictorin.so";

// <install folder>/Pictorin.so, or "" when Location cannot be read or is not an absolute path
// (a bare name would let the loader's search path pick the library).
std::wstring GetIconLibraryPath();

// The library's icon `name` at size code `sizeCode`, or null when it has none or the library
// or its export is missing (the next call then tries again).
HICON LoadDialogIcon(const wchar_t* name, unsigned sizeCode);
