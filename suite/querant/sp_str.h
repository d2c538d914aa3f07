#pragma once
// The stored-procedure library's text: made from narrow (UTF-8) or wide text, copied by
// value, read as a wide C string that is never null.
#include <string>
#include <string_view>

class SpStr {
public:
    SpStr() = default;
    SpStr(const wchar_t* text) : text_(text ? text : L"") {}
    SpStr(std::wstring text) : text_(std::move(text)) {}
    SpStr(std::wstring_view text) : text_(text) {}
    SpStr(const char* text);

    const wchar_t* c_str() const { return text_.c_str(); }
    operator const wchar_t*() const { return text_.c_str(); }
    const std::wstring& str() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    std::wstring text_;
};
