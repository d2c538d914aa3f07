#pragma once
// What the parts of the `reg` admin tool share: key names on the command line, listing a key,
// and the text forms of value data.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_api.h"

namespace regtool {

// A key as the command line or a .reg file names it: a root (short or long name, any case)
// and an optional path below it.
struct KeyName {
    HKEY root = nullptr;
    std::wstring sub;      // without leading or trailing '\'
    std::wstring display;  // the long root name and the path, as reg prints it
};
// Null for a remote key, an unknown root or a malformed path.
std::optional<KeyName> ParseKeyName(std::wstring_view text);

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::string bytes;
};
// The values of a key in their stored order and the names of its subkeys. False when the key
// cannot be read; *error receives the Win32 code.
bool ListValues(HKEY key, std::vector<Value>* out, LONG* error);
bool ListSubKeys(HKEY key, std::vector<std::wstring>* out, LONG* error);

// One key met on a walk: its full name as shown, its values and the names of its subkeys.
struct KeyListing {
    std::wstring display;
    std::vector<Value> values;
    std::vector<std::wstring> subKeys;
};
// Lists `key` and, with `recurse`, every key below it, each parent before its children and
// the children in their stored order. A subkey deleted during the walk is skipped. Returns
// ERROR_SUCCESS or the first failure.
LONG WalkKeys(HKEY key, const std::wstring& display, bool recurse, const std::function<void(const KeyListing&)>& visit);

// "REG_SZ" and the other type names; "REG_UNKNOWN" for a number without one.
std::wstring TypeName(DWORD type);
// The type for a /t argument, null when there is none of that name.
std::optional<DWORD> TypeFromName(std::wstring_view name);

// Data as `reg query` shows it: strings as text, lists joined by "\0", numbers as 0x hex,
// anything else as upper-case hex digits.
std::wstring ShowData(const Value& value);
// The bytes of /d text for a type; null when the text is not valid for it. `separator`
// splits REG_MULTI_SZ text.
std::optional<std::string> DataFromText(DWORD type, std::wstring_view text, std::wstring_view separator);

// The strings of REG_MULTI_SZ data (the list ends at an empty string or the end of the data).
std::vector<std::wstring> MultiStrings(const std::string& bytes);

// Console output and input, UTF-8.
void Out(std::wstring_view text);
void Err(std::wstring_view text);
// Asks a Yes/No question on standard input; true for "y" or "yes" in any case.
bool Confirm(std::wstring_view question);

}  // namespace regtool
