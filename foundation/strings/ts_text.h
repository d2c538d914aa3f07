#pragma once
// The program's one global string file and the lookup of the texts with an id in its section
// "TS", which nearly every message of the service goes through.
//
// The global StrFile is made empty on first use and lives until the program ends. Until a
// language is loaded every lookup gives the built-in English text. Lookups may run on any
// thread, also while LoadGlobalStrings runs on another (StrFile guards its tables).
#include <string>

#include "foundation/strings/str_file.h"
#include "platform/core/wformat.h"

StrFile& GlobalStrFile();

// Loads the program's string file <baseName>_<language>.Lan (and StrWnd_<language>.Lan) from
// the string-file folder into the global StrFile. A null or empty language means the
// user-interface language (HKCU product value "Language", else "GB"); a code that is not a
// plain language code means "GB". True when the program's own file loaded whole. The service
// calls it with "DodeZeziVivivev": at registration without a language, and on the first cycle
// of its main mail thread with the mail-service value "Language".
bool LoadGlobalStrings(const wchar_t* baseName, const wchar_t* language);

// Text `id` of section "TS" of the global string file, or `english` when there is none (or the
// lookup fails in any way). The result points into the global StrFile or is `english` itself.
const wchar_t* GetTsText(int id, const wchar_t* english);

// Formats text `id` of section "TS" with the arguments. The localised text is used as the
// format only when its conversions match those of `english`; otherwise `english` is.
template <class... Args>
std::wstring FormatTsText(int id, const wchar_t* english, const Args&... args) {
    return platform::WFormatLocalised(GetTsText(id, english), english, args...);
}
