#pragma once
// Small ".Lan" files for the string-file tests, written in the two forms the reader accepts:
// UTF-16LE with its byte-order mark, and Windows-1252.
#include <fstream>
#include <string>

#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"

namespace lanfixture {

enum class Form { Utf16, Ansi };

inline std::string Bytes(const std::wstring& text, Form form) {
    if (form == Form::Ansi) return platform::ToWindows1252(text);
    return std::string("\xFF\xFE", 2) + platform::ToUtf16LE(text);
}

inline void Write(const std::string& path, const std::wstring& text, Form form = Form::Utf16) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string bytes = Bytes(text, form);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline constexpr const wchar_t* kProductKey = L"Software\\Veltrano\\Applications\\Stacklyn Enterprise";

inline void SetString(HKEY root, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    std::string bytes = platform::RegStringBytes(value);
    SHSetValueW(root, kProductKey, name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

}  // namespace lanfixture
