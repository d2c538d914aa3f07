#pragma once
// Language codes as the product uses them in file names ("GB", "DE", "PT-BR").
#include <string>
#include <string_view>

// 1 to 10 of the characters A-Z, a-z, 0-9, '_' and '-'. Anything else could name a file
// outside the language folder or one that is not a string file, so callers do not use it.
bool IsValidLanguageCode(std::wstring_view code);

// The product's user-interface language for the calling user: the HKCU product value
// "Language" when it holds a valid code of at most 10 characters, else "GB".
std::wstring UserInterfaceLanguage();
