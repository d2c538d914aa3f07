/*
 * Checks conversion between wide strings and UTF-16, UTF-8 and Windows-1252. A wide character here
 * holds a whole code point, so a surrogate pair shrinks to one character and grows back. UTF-16
 * keeps lone surrogates intact, whereas UTF-8 turns what it cannot represent into U+FFFD.
 */
#include "platform/core/utf16.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Utf16Codec, SurrogatePairsAndLoneSurrogatesSurviveARoundTrip) {
    const std::u16string cases[] = {
        u"",
        u"plain",
        u"\xD83D\xDE00",            // a pair: one character outside the Basic Multilingual Plane
        std::u16string(1, 0xD800),  // lone high
        std::u16string(1, 0xDC00),  // lone low
        std::u16string{0xDC00, 0xD800},             // reversed pair stays two lone units
        std::u16string{u'a', 0xD83D, u'b', 0xDE00}, // interrupted pair
        std::u16string{0xD83D, 0xD83D, 0xDE00},     // high, then a whole pair
    };
    for (const auto& units : cases) {
        EXPECT_EQ(ToUtf16(FromUtf16(units)), units);
        std::wstring text = FromUtf16(units);
        std::string le = ToUtf16LE(text);
        // Every 16-bit unit takes two bytes, lone surrogates included.
        ASSERT_EQ(le.size(), units.size() * 2);
        EXPECT_EQ(FromUtf16LE(le), text);
        EXPECT_EQ(Utf16Length(text), units.size());
    }
}

TEST(Utf16Codec, PairBecomesOneCharacterAndLittleEndianBytes) {
    std::wstring text = FromUtf16(u"\xD83D\xDE00");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(static_cast<char32_t>(text[0]), U'\x1F600');
    // The length is explicit because of the NUL byte. U+20AC is stored low byte first, as AC 20.
    EXPECT_EQ(ToUtf16LE(L"A\x20AC"), std::string("A\0\xAC\x20", 4));
}

TEST(Utf16Codec, OddTrailingByteIsIgnored) {
    EXPECT_EQ(FromUtf16LE(std::string("A\0B", 3)), L"A");
}

TEST(Utf8Codec, InvalidInputBecomesReplacementCharacter) {
    EXPECT_EQ(FromUtf8("a\xC3\xA9z"), L"a\xE9z");
    EXPECT_EQ(FromUtf8("\xC3"), L"\xFFFD");
    // A sequence cut short gives one replacement character, not one per byte.
    EXPECT_EQ(FromUtf8("\xE2\x82"), L"\xFFFD");
    EXPECT_EQ(FromUtf8("\xC0\x80"), L"\xFFFD");  // overlong NUL
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(FromUtf8(ToUtf8(L"\x1F600 \xE4")), L"\x1F600 \xE4");
}

TEST(Windows1252, HighBytesMapLikeWindows) {
    EXPECT_EQ(FromWindows1252("\x80\x81\x9F\xE9"), L"\x20AC\x0081\x0178\xE9");
    // A character the code page lacks becomes a question mark.
    EXPECT_EQ(ToWindows1252(L"\x20AC\xE9\x4E2D"), "\x80\xE9?");
}
