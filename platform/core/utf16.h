#pragma once
// The one codec between the process's wide text (wchar_t, UTF-32) and the UTF-16LE form that
// files, the wire, registry bytes, private data and ODBC carry. It is lossless in both
// directions: a surrogate pair becomes one character and back, and a lone surrogate (which
// Windows strings may hold) travels as itself, so any UTF-16 sequence survives a round trip.
// UTF-8 and Windows-1252 are offered for the boundaries that use them.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// wchar_t text to UTF-16 units. A character above U+FFFF becomes a surrogate pair; a lone
// surrogate stays one unit. A value above U+10FFFF (not a character) becomes U+FFFD.
std::u16string ToUtf16(std::wstring_view text);
// UTF-16 units to wchar_t text. A well-formed pair becomes one character; a lone surrogate
// stays as its own value.
std::wstring FromUtf16(std::u16string_view units);

// The little-endian byte form of ToUtf16, without terminator or byte-order mark.
std::string ToUtf16LE(std::wstring_view text);
// Decodes little-endian UTF-16 bytes. An odd trailing byte is ignored (it holds no whole unit).
std::wstring FromUtf16LE(const void* bytes, size_t byteCount);
inline std::wstring FromUtf16LE(std::string_view bytes) { return FromUtf16LE(bytes.data(), bytes.size()); }

// Length of the text in UTF-16 units, the length Windows would count.
size_t Utf16Length(std::wstring_view text);

// UTF-8. Lone surrogates and invalid input become U+FFFD: UTF-8 cannot carry them.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view bytes);

// Windows-1252 (the Western ANSI code page). Bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which the
// code page leaves undefined, map to the C1 controls of the same value, as Windows does.
std::wstring FromWindows1252(std::string_view bytes);
// Characters the code page cannot hold become '?'.
std::string ToWindows1252(std::wstring_view text);

}  // namespace platform
