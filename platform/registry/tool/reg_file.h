#pragma once
// The .reg text format ("Windows Registry Editor Version 5.00"): written as UTF-16LE with a
// byte-order mark and CR LF line ends, read from UTF-16LE (with its mark) or UTF-8.
#include <string>
#include <vector>

#include "platform/registry/tool/reg_common.h"

namespace regtool {

// The text of `key` and everything below it, keys headed by their full names starting from
// `display`. False when a key cannot be read; *error receives the Win32 code.
bool ExportText(HKEY key, const std::wstring& display, std::wstring* text, LONG* error);

// One change a .reg file asks for.
struct FileChange {
    enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind = kCreateKey;
    KeyName key;
    Value value;  // for kSetValue; the name alone for kDeleteValue
};

// Reads the whole file into changes. False, with a message for the user, on a file that is
// not of the format; then nothing has been changed.
bool ParseRegFile(const std::string& bytes, std::vector<FileChange>* changes, std::wstring* message);

// The file's bytes for `text`: byte-order mark, UTF-16LE.
std::string EncodeRegFile(const std::wstring& text);

}  // namespace regtool
