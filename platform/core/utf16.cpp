/*
 * Converts wide text to and from UTF-16, UTF-8 and Windows-1252. EachUnit is the one encoder
 * behind ToUtf16, ToUtf16LE and Utf16Length, so the counted length and the written units agree;
 * Decode is the one decoder behind FromUtf16 and FromUtf16LE. Malformed input is not reported as
 * an error: it passes through or turns into a substitute character.
 */
#include "platform/core/utf16.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

template <typename Sink>
void EachUnit(std::wstring_view text, Sink sink) {
    for (wchar_t wc : text) {
        char32_t c = static_cast<char32_t>(wc);
        // A negative wchar_t becomes a huge value in the cast above, so it is replaced here as
        // well.
        if (c > 0x10FFFF) c = kReplacement;
        if (c >= 0x10000) {
            // What remains fits 20 bits, ten for each unit. U+1F600 leaves 0xF600, which gives
            // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            c -= 0x10000;
            sink(static_cast<char16_t>(0xD800 + (c >> 10)));
            sink(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            sink(static_cast<char16_t>(c));
        }
    }
}

template <typename Source>
std::wstring Decode(size_t count, Source unitAt) {
    std::wstring out;
    // An upper bound, since a unit yields at most one character.
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char32_t u = unitAt(i);
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls to the else branch and is kept.
        if (IsHighSurrogate(u) && i + 1 < count && IsLowSurrogate(unitAt(i + 1))) {
            char32_t lo = unitAt(i + 1);
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

// Windows-1252 bytes 0x80..0x9F.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::u16string ToUtf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    EachUnit(text, [&](char16_t u) { out.push_back(u); });
    return out;
}

std::wstring FromUtf16(std::u16string_view units) {
    return Decode(units.size(), [&](size_t i) { return static_cast<char32_t>(units[i]); });
}

std::string ToUtf16LE(std::wstring_view text) {
    std::string out;
    // Exactly the size needed: the text may be a password, and a buffer that had to grow
    // would leave a copy of its start in freed memory.
    out.reserve(Utf16Length(text) * 2);
    EachUnit(text, [&](char16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    });
    return out;
}

std::wstring FromUtf16LE(const void* bytes, size_t byteCount) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return Decode(byteCount / 2, [&](size_t i) {
        // Joining single bytes makes the result independent of the buffer's alignment and of the
        // machine's byte order.
        return static_cast<char32_t>(b[2 * i] | (static_cast<unsigned>(b[2 * i + 1]) << 8));
    });
}

size_t Utf16Length(std::wstring_view text) {
    size_t n = 0;
    EachUnit(text, [&](char16_t) { ++n; });
    return n;
}

namespace {

char32_t Utf8CodePoint(wchar_t wc) {
    const char32_t c = static_cast<char32_t>(wc);
    return c > 0x10FFFF || IsSurrogate(c) ? kReplacement : c;
}

size_t Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

std::string ToUtf8(std::wstring_view text) {
    // Exactly the size needed, as for the UTF-16 form: the text may be a password.
    size_t length = 0;
    // Both passes must map characters through Utf8CodePoint; otherwise the reserved size would not
    // match what is written.
    for (wchar_t wc : text) length += Utf8Length(Utf8CodePoint(wc));
    std::string out;
    out.reserve(length);
    for (wchar_t wc : text) {
        const char32_t c = Utf8CodePoint(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC, for example, becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring FromUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    auto byteAt = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = byteAt(i);
        char32_t c;
        size_t extra;
        // The smallest value that needs a sequence of this length; it exposes overlong forms, such
        // as C0 AF, which decodes to 0x2F although two bytes must hold at least 0x80.
        char32_t min;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F; extra = 1; min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F; extra = 2; min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07; extra = 3; min = 0x10000;
        } else {
            // A stray continuation byte or a byte from 0xF8 up cannot start a sequence, so it is
            // replaced alone.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= extra; ++k) {
            if (i + k >= n || (byteAt(i + k) & 0xC0) != 0x80) break;
            c = (c << 6) | (byteAt(i + k) & 0x3F);
        }
        if (k <= extra) {  // truncated sequence: replace what was read, resync at the bad byte
            out.push_back(kReplacement);
            // k counts the lead byte and the good continuation bytes, so it is at least 1 and the
            // loop moves on. E2 82 41 gives one U+FFFD, then 'A'.
            i += k;
            continue;
        }
        // A complete but unacceptable sequence becomes a single U+FFFD and is skipped whole.
        if (c < min || c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
        out.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
    }
    return out;
}

std::wstring FromWindows1252(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        unsigned char b = static_cast<unsigned char>(ch);
        // Outside 0x80..0x9F a byte equals its code point.
        out.push_back(b >= 0x80 && b < 0xA0 ? static_cast<wchar_t>(k1252High[b - 0x80]) : static_cast<wchar_t>(b));
    }
    return out;
}

std::string ToWindows1252(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        char32_t c = static_cast<char32_t>(wc);
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char mapped = '?';
        // The undefined bytes sit in the table as themselves, so U+0081 returns to 0x81, while
        // U+0080 has no entry and becomes '?'.
        for (int k = 0; k < 32; ++k) {
            if (k1252High[k] == c) {
                mapped = static_cast<char>(0x80 + k);
                break;
            }
        }
        out.push_back(mapped);
    }
    return out;
}

}  // namespace platform
