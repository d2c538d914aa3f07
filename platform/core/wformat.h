#pragma once
// The system's one printf-style formatter for wide text, with the meaning wide printf has on
// Windows:
//   %s %ls %ws  a wide string        %S %hs   a narrow string (UTF-8 here)
//   %c %lc %wc  a wide character     %C %hc   a narrow character
//   %d %i %u %x %X %o  integers      %e %E %f %F %g %G  floating point
//   %p  a pointer as 16 upper-case hexadecimal digits        %%  a percent sign
// with the flags - + blank # 0, a width and a precision (either may be *, which takes an int
// argument), and the size prefixes hh, h, l, ll, I32, I64, I, w and z. Integer conversions
// take 32 bits (as Windows reads an int and a long) unless hh, h, ll, I64, I or z say otherwise;
// the argument's own value is cut to that width, or extended by its own signedness.
//
// Every argument is captured with its type, and every conversion is checked against the
// argument it takes. A conversion whose argument is missing or of another kind (a string for
// %d, a number for %s), and a conversion that has no meaning (%n, %y, a lone % at the end),
// is written out as its own text and reads nothing; a conversion that names arguments still
// consumes them, so later conversions keep their pairing. Extra arguments are ignored. A null
// string prints "(null)". The output grows as far as the text needs, but no field is wider or
// more precise than kMaxFieldWidth characters: a larger width or precision, written in the
// format or passed through '*', counts as kMaxFieldWidth, so the output is bounded by the
// format and the arguments.
//
// Formats are the system's own texts. Text from outside (a string file) is used as a format
// only through WFormatLocalised, which first checks it against the built-in text.
//
// Other string types join by specialising FormatArgTraits (CString and _bstr_t do so in their
// own headers). A type with no specialisation does not compile.
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

// The widest field and the largest precision the formatter writes; no format of the system
// needs more.
inline constexpr int kMaxFieldWidth = 4096;

// One captured argument. Text pointers are borrowed for the duration of the call.
struct FormatArg {
    enum class Kind : uint8_t { Signed, Unsigned, Floating, Wide, Narrow, Pointer, Null };
    static constexpr size_t kTerminated = static_cast<size_t>(-1);

    Kind kind = Kind::Null;
    union {
        int64_t i;
        uint64_t u;
        double d;
        const wchar_t* wide;
        const char* narrow;
        const void* pointer;
    } value{};
    // Wide: characters; Narrow: bytes; kTerminated for a NUL-terminated text. Printing stops
    // at the first NUL either way, as it does for a C string.
    size_t length = kTerminated;

    static FormatArg Signed(int64_t v) { FormatArg a; a.kind = Kind::Signed; a.value.i = v; return a; }
    static FormatArg Unsigned(uint64_t v) { FormatArg a; a.kind = Kind::Unsigned; a.value.u = v; return a; }
    static FormatArg Floating(double v) { FormatArg a; a.kind = Kind::Floating; a.value.d = v; return a; }
    static FormatArg Wide(const wchar_t* s, size_t n = kTerminated) {
        FormatArg a; a.kind = Kind::Wide; a.value.wide = s; a.length = n; return a;
    }
    static FormatArg Narrow(const char* s, size_t n = kTerminated) {
        FormatArg a; a.kind = Kind::Narrow; a.value.narrow = s; a.length = n; return a;
    }
    static FormatArg Pointer(const void* p) { FormatArg a; a.kind = Kind::Pointer; a.value.pointer = p; return a; }
    static FormatArg Null() { return FormatArg(); }
};

// Specialise with `static FormatArg Make(const T&)` to make T formattable.
template <class T, class Enable = void>
struct FormatArgTraits;

template <class T>
struct FormatArgTraits<T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>> {
    static FormatArg Make(T v) {
        if constexpr (std::is_enum_v<T>) {
            return FormatArgTraits<std::underlying_type_t<T>>::Make(static_cast<std::underlying_type_t<T>>(v));
        } else if constexpr (std::is_signed_v<T>) {
            return FormatArg::Signed(static_cast<int64_t>(v));
        } else {
            return FormatArg::Unsigned(static_cast<uint64_t>(v));
        }
    }
};

template <class T>
struct FormatArgTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static FormatArg Make(T v) { return FormatArg::Floating(static_cast<double>(v)); }
};

template <>
struct FormatArgTraits<std::nullptr_t> {
    static FormatArg Make(std::nullptr_t) { return FormatArg::Null(); }
};

template <class T>
struct FormatArgTraits<T*> {
    static FormatArg Make(T* p) {
        using Bare = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<Bare, wchar_t>) {
            return FormatArg::Wide(p);
        } else if constexpr (std::is_same_v<Bare, char>) {
            return FormatArg::Narrow(p);
        } else {
            return FormatArg::Pointer(reinterpret_cast<const void*>(p));
        }
    }
};

template <>
struct FormatArgTraits<std::wstring> {
    static FormatArg Make(const std::wstring& s) { return FormatArg::Wide(s.data(), s.size()); }
};
template <>
struct FormatArgTraits<std::wstring_view> {
    static FormatArg Make(std::wstring_view s) { return FormatArg::Wide(s.data(), s.size()); }
};
template <>
struct FormatArgTraits<std::string> {
    static FormatArg Make(const std::string& s) { return FormatArg::Narrow(s.data(), s.size()); }
};
template <>
struct FormatArgTraits<std::string_view> {
    static FormatArg Make(std::string_view s) { return FormatArg::Narrow(s.data(), s.size()); }
};

// Arrays (literals and fixed buffers) are read no further than their own size.
template <class T>
FormatArg MakeFormatArg(const T& v) {
    return FormatArgTraits<T>::Make(v);
}
template <size_t N>
FormatArg MakeFormatArg(const wchar_t (&v)[N]) {
    return FormatArg::Wide(v, ::wcsnlen(v, N));
}
template <size_t N>
FormatArg MakeFormatArg(const char (&v)[N]) {
    return FormatArg::Narrow(v, ::strnlen(v, N));
}

// The formatter over captured arguments; WFormat is the way to call it.
std::wstring WFormatArgs(std::wstring_view format, const FormatArg* args, size_t count);

template <class... Args>
std::wstring WFormat(std::wstring_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return WFormatArgs(format, nullptr, 0);
    } else {
        const FormatArg captured[] = {MakeFormatArg(args)...};
        return WFormatArgs(format, captured, sizeof...(Args));
    }
}

// True when `candidate` takes the same arguments as `builtin`: the same sequence of
// conversions, each taking an argument of the same kind (int-sized integers and characters,
// 64-bit integers, floating point, wide strings, narrow strings, pointers; a * counts as an
// int). Flags, widths, precisions and the literal text may differ. A candidate holding a
// conversion without meaning, or a width or precision above kMaxFieldWidth, never matches.
bool FormatConversionsMatch(std::wstring_view candidate, std::wstring_view builtin);

// Formats with `localised` when it is not null and its conversions match `builtin`'s,
// otherwise with `builtin` (a null builtin counts as the empty text).
template <class... Args>
std::wstring WFormatLocalised(const wchar_t* localised, const wchar_t* builtin, const Args&... args) {
    const wchar_t* chosen = builtin ? builtin : L"";
    if (localised && FormatConversionsMatch(localised, chosen)) chosen = localised;
    return WFormat(chosen, args...);
}

}  // namespace platform
