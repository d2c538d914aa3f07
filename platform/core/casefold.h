#pragma once
// Letter case as Windows compares names (registry keys and values, environment variables):
// each character is mapped to its simple upper-case form, whatever locale the process runs
// in. Characters without an upper-case form, surrogates included, stay as they are.
#include <string>
#include <string_view>

namespace platform {

wchar_t UpperCaseOf(wchar_t c);
std::wstring UpperCase(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
