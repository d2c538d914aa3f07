#pragma once
// Str: a wide text with printf-style formatting and appending, in which the ERP jobs build
// their messages. A value owned by its user; it touches nothing but itself.
#include <string>

#include "platform/core/wformat.h"

class Str {
public:
    Str(const std::wstring& s) : text(s) {}
    // A copy of `s` with `tail` appended (nothing for a null tail): Str + text.
    Str(const Str& s, const wchar_t* tail);
    Str(const Str&) = default;
    Str& operator=(const Str&) = default;
    virtual ~Str() = default;

    // Replaces the text with the formatting of the arguments (platform::WFormat: %s a wide
    // string, %d an int, %X an unsigned int in upper-case hexadecimal, and so on). A null
    // format gives the empty text.
    template <class... Args>
    void mvFormat(const wchar_t* format, const Args&... args) {
        text = platform::WFormat(format ? format : L"", args...);
    }

    Str& operator+=(const Str& other);
    // A null tail appends nothing.
    Str& operator+=(const wchar_t* tail);
    friend Str operator+(const Str& s, const wchar_t* tail) { return Str(s, tail); }

    std::wstring text;
};

template <>
struct platform::FormatArgTraits<Str> {
    static FormatArg Make(const Str& s) { return FormatArg::Wide(s.text.data(), s.text.size()); }
};
