/*
 * Checks a type-aware wide formatter that follows Windows printf meanings, where %s takes wide
 * text and %S narrow UTF-8 text. Each conversion is compared with the kind of argument actually
 * passed, and one that does not fit is written out as its own text. FormatConversionsMatch
 * compares the conversions of two formats, and WFormatLocalised uses a translated format only when
 * it agrees with the built-in one. Field widths and precisions are bounded by kMaxFieldWidth,
 * while the length of the arguments is not.
 */
#include "platform/core/wformat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "platform/core/wintypes.h"

using platform::FormatConversionsMatch;
using platform::WFormat;
using platform::WFormatLocalised;

TEST(WFormat, WideAndNarrowStringsFollowTheWindowsMeaning) {
    const wchar_t* wide = L"w\xE9";
    const char* narrow = "n\xC3\xA9";  // UTF-8
    std::wstring wstr = L"ws";
    std::string str = "ns";
    EXPECT_EQ(WFormat(L"%s|%ls|%ws", wide, wide, wide), L"w\xE9|w\xE9|w\xE9");
    EXPECT_EQ(WFormat(L"%S|%hs", narrow, narrow), L"n\xE9|n\xE9");
    // String objects and views are passed directly, without c_str().
    EXPECT_EQ(WFormat(L"%s %S %s", wstr, str, std::wstring_view(L"view")), L"ws ns view");
    EXPECT_EQ(WFormat(L"%lS", wide), L"w\xE9");
    // %s wants a wide string and %S a narrow one; the other kind is a mismatch.
    EXPECT_EQ(WFormat(L"[%s]", narrow), L"[%s]");
    EXPECT_EQ(WFormat(L"[%S]", wide), L"[%S]");
}

TEST(WFormat, NullStringsPrintNull) {
    const wchar_t* w = nullptr;
    const char* n = nullptr;
    EXPECT_EQ(WFormat(L"%s %S %s %.3s", w, n, nullptr, w), L"(null) (null) (null) (nu");
}

TEST(WFormat, ConversionTable) {
    struct Case {
        std::wstring got;
        const wchar_t* want;
    };
    // Some rows follow less familiar printf rules. A precision on an integer switches off zero
    // padding, so %08.3d of 7 gives five spaces and 007. A precision of 0 prints nothing for the
    // value 0. A negative star width means left alignment, so -4 with 3 gives "3" and three
    // spaces, and a negative star precision counts as none. The 0 flag pads strings with zeros
    // too.
    const Case cases[] = {
        {WFormat(L"%d %i %u", -5, 7, 3u), L"-5 7 3"},
        {WFormat(L"%08X", 0x1A2Bu), L"00001A2B"},
        {WFormat(L"0x%X", static_cast<HRESULT>(0x80004005)), L"0x80004005"},
        {WFormat(L"%x %#x %#X %#o %o", 255, 255, 255, 8, 8), L"ff 0xff 0XFF 010 10"},
        {WFormat(L"%#x", 0), L"0"},
        {WFormat(L"[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42), L"[   42][42   ][-0042][+42][ 42]"},
        {WFormat(L"[%.3d][%08.3d][%.0d]", 7, 7, 0), L"[007][     007][]"},
        {WFormat(L"[%*d][%-*d][%*d]", 4, 1, 4, 2, -4, 3), L"[   1][2   ][3   ]"},
        {WFormat(L"[%.*s][%.*s]", 2, L"abcdef", -1, L"xy"), L"[ab][xy]"},
        {WFormat(L"[%6s][%-6s][%06s]", L"ab", L"ab", L"ab"), L"[    ab][ab    ][0000ab]"},
        {WFormat(L"%c%c%C%hc", L'A', 0x263A, 'b', 'c'), L"A\x263A" L"bc"},
        {WFormat(L"%04d-%02d-%02d %02d.%02d", 2024, 3, 9, 7, 5), L"2024-03-09 07.05"},
        {WFormat(L"%.2f %e %g %G %5.1f", 3.14159, 12345.678, 0.0001, 1e-10, 2.5), L"3.14 1.234568e+04 0.0001 1E-10   2.5"},
        {WFormat(L"%p", reinterpret_cast<void*>(0x12FF7C)), L"000000000012FF7C"},
        {WFormat(L"100%% %s", L"sure"), L"100% sure"},
        {WFormat(L"%ld %lu %0lX", 5, 6u, 0xABu), L"5 6 AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WFormat, IntegerWidthsAreWindowsWidths) {
    // This is 2^32 + 5, so a 32-bit read yields 5 and a 64-bit read 4294967301.
    int64_t big = 0x100000005LL;
    EXPECT_EQ(WFormat(L"%d", big), L"5");  // %d reads 32 bits
    EXPECT_EQ(WFormat(L"%I64d %lld %Id %zu", big, big, big, static_cast<size_t>(big)), L"4294967301 4294967301 4294967301 4294967301");
    EXPECT_EQ(WFormat(L"%d", 0xFFFFFFFFu), L"-1");
    EXPECT_EQ(WFormat(L"%u", -1), L"4294967295");
    EXPECT_EQ(WFormat(L"%I64d %I64u", -1, 0xFFFFFFFFu), L"-1 4294967295");  // extended by the argument's own sign
    // The smallest 64-bit value is an edge case, because its magnitude does not fit in a signed
    // 64-bit integer.
    EXPECT_EQ(WFormat(L"%I64X", INT64_MIN), L"8000000000000000");
    EXPECT_EQ(WFormat(L"%I64d", INT64_MIN), L"-9223372036854775808");
    // Short and char sizes keep only the low bits: 70000 - 65536 is 4464, 300 - 256 is 44, and
    // 0x1FF leaves ff.
    EXPECT_EQ(WFormat(L"%hd %hu %hhd %hhx", 70000, -1, 300, 0x1FF), L"4464 65535 44 ff");
    EXPECT_EQ(WFormat(L"%I32d", big), L"5");
    // A scoped enum does not convert to int by itself, yet it must print as its underlying value.
    enum class Kind : int { eSeven = 7 };
    EXPECT_EQ(WFormat(L"%d", Kind::eSeven), L"7");
}

TEST(WFormat, MismatchesAreWrittenAsTheirOwnTextAndReadNothing) {
    EXPECT_EQ(WFormat(L"a %d b", L"text"), L"a %d b");
    EXPECT_EQ(WFormat(L"%s", 42), L"%s");
    EXPECT_EQ(WFormat(L"%f", 1), L"%f");
    EXPECT_EQ(WFormat(L"%d", 1.5), L"%d");
    // Too few arguments: the missing ones leave their conversion as it stands.
    EXPECT_EQ(WFormat(L"%s and %s", L"one"), L"one and %s");
    EXPECT_EQ(WFormat(L"%d %s %d"), L"%d %s %d");
    // A mismatched conversion still consumes its argument: the rest keep their pairing.
    EXPECT_EQ(WFormat(L"%d|%s|%d", L"x", L"y", 3), L"%d|y|3");
    // A star that is not an int spoils its conversion, which still takes both arguments.
    EXPECT_EQ(WFormat(L"[%*d][%d]", L"w", 5, 6), L"[%*d][6]");
    // Conversions without meaning read nothing; %n never writes.
    int n = 0;
    // None of the first four conversions takes an argument, so %d meets the pointer, does not fit
    // and stays as text; the 9 is left over.
    EXPECT_EQ(WFormat(L"%n%y%lls%q %d", &n, 9), L"%n%y%lls%q %d");
    EXPECT_EQ(WFormat(L"%n %d", 9), L"%n 9");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(WFormat(L"ends with %", 1), L"ends with %");
    // A format that ends inside a conversion is written as it stands.
    EXPECT_EQ(WFormat(L"%5", 1), L"%5");
    // This width does not even fit in an int, so the conversion stays as text, unlike a width that
    // is merely above the bound and gets clamped.
    EXPECT_EQ(WFormat(L"%99999999999d", 1), L"%99999999999d");
    // Extra arguments are ignored.
    EXPECT_EQ(WFormat(L"%d", 1, 2, 3), L"1");
}

TEST(WFormat, OutputGrowsAsFarAsItsArgumentsNeed) {
    std::wstring big(100000, L'x');
    std::wstring out = WFormat(L"<%s|%s>", big, big);
    // Two copies of the argument plus the three characters of the frame: 200003.
    ASSERT_EQ(out.size(), 2 * big.size() + 3);
    EXPECT_EQ(out.substr(out.size() - 3), L"xx>");
    // A width is bounded, the arguments are not.
    EXPECT_EQ(WFormat(L"%70000d", 1).size(), size_t(platform::kMaxFieldWidth));
    // 1e300 has 301 digits before the decimal point, and none of them may be cut.
    EXPECT_EQ(WFormat(L"%.0f", 1e300).size(), 301u);
}

TEST(WFormat, BuffersAreReadNoFurtherThanTheirSizeOrPrecision) {
    // There is no terminator here, so reading has to stop at the size of the array.
    wchar_t unterminated[3] = {L'a', L'b', L'c'};
    EXPECT_EQ(WFormat(L"%s", unterminated), L"abc");
    char narrowUnterminated[2] = {'x', 'y'};
    EXPECT_EQ(WFormat(L"%S", narrowUnterminated), L"xy");
    std::wstring withNul(L"ab\0cd", 5);
    EXPECT_EQ(WFormat(L"%s", withNul), L"ab");  // a C string ends at its NUL
    const char* multi = "\xC3\xA9\xC3\xA9\xC3\xA9";
    // The precision counts characters, not bytes: two of them are four bytes of UTF-8, and none is
    // split.
    EXPECT_EQ(WFormat(L"%.2S", multi), L"\xE9\xE9");
}

TEST(FormatConversionsMatch, Table) {
    struct Case {
        const wchar_t* candidate;
        const wchar_t* builtin;
        bool match;
    };
    // Formats match when they take the same kinds of argument in the same order. Flags, literal
    // text and widths within the bound make no difference, and neither does the choice among
    // integer conversions of one size, so %x may stand for %d. A star adds an int of its own,
    // which is why "%*d" matches "%d %d". The bound is inclusive: 4096 passes and 4097 does not.
    const Case cases[] = {
        {L"Fehler: 0x%08X. Beschreibung: %s", L"Error: 0x%X. Description: %s", true},
        {L"%s then %d", L"%s and %d", true},
        {L"%d then %s", L"%s and %d", false},      // order matters
        {L"%s", L"%s %s", false},                   // count matters
        {L"%s %s %s", L"%s %s", false},
        {L"%S", L"%s", false},                      // narrow for wide
        {L"%ls %ws %hs", L"%s %s %S", true},
        {L"%I64d", L"%d", false},                   // 64 bits for 32
        {L"%lld %Iu", L"%I64d %I64x", true},
        {L"%u %x %c %hd", L"%d %d %d %d", true},    // all int-sized
        {L"%*d", L"%d %d", true},                   // a star is an int
        {L"%*s", L"%d %s", true},
        {L"%f", L"%d", false},
        {L"%.3e %g", L"%f %f", true},
        {L"%p", L"%I64x", false},
        {L"100%% done %d", L"%d done", true},
        {L"no conversions", L"", true},
        {L"%n", L"%d", false},                      // a conversion without meaning never matches
        {L"%d %y", L"%d", false},
        {L"%", L"", false},
        {L"%4096s %.4096f", L"%s %f", true},        // the widest field there is
        {L"%4097s", L"%s", false},                  // wider: never a candidate's text
        {L"%999999999s", L"%s", false},
        {L"%.999999999f", L"%f", false},
        {L"%.5000s", L"%s", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatConversionsMatch(c.candidate, c.builtin), c.match) << c.candidate;
}

TEST(WFormat, NoFieldIsWiderOrMorePreciseThanTheBound) {
    const std::wstring x = L"x";
    EXPECT_EQ(WFormat(L"%*s", 2000000000, x.c_str()).size(), size_t(platform::kMaxFieldWidth));
    // A negative star asks for left alignment, and its magnitude is bounded all the same.
    EXPECT_EQ(WFormat(L"%*d", -2000000000, 7).size(), size_t(platform::kMaxFieldWidth));
    // The extra 2 are the digit and the point before the decimals.
    EXPECT_EQ(WFormat(L"%.*f", 2000000000, 1.5).size(), size_t(platform::kMaxFieldWidth) + 2);
    EXPECT_EQ(WFormat(L"%999999999d", 1).size(), size_t(platform::kMaxFieldWidth));
    // A localised text that asks for more is not used; the built-in one is.
    EXPECT_EQ(platform::WFormatLocalised(L"%999999999s!", L"[%s]", L"a"), L"[a]");
    EXPECT_EQ(WFormat(L"%5s|%-3d|%.2s", L"ab", 7, L"xyz"), L"   ab|7  |xy");
}

TEST(WFormatLocalised, UsesTheLocalisedFormatOnlyWhenItsConversionsMatch) {
    const wchar_t* builtin = L"Could not connect to %s.";
    EXPECT_EQ(WFormatLocalised(L"Keine Verbindung zu %s.", builtin, L"host"), L"Keine Verbindung zu host.");
    EXPECT_EQ(WFormatLocalised(L"Keine Verbindung zu %d.", builtin, L"host"), L"Could not connect to host.");
    EXPECT_EQ(WFormatLocalised(nullptr, builtin, L"host"), L"Could not connect to host.");
    EXPECT_EQ(WFormatLocalised(L"%s %s", builtin, L"host"), L"Could not connect to host.");
    // Without a built-in format, a localised text that has no conversions is still used.
    EXPECT_EQ(WFormatLocalised(L"x", nullptr), L"x");
}
