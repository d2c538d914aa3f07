/*
 * Pins down the behaviour of CString that callers rely on, from formatting and clamping to buffer
 * access and BSTR conversion, and then the wiping done by WipingCString. Each test builds its own
 * strings, so the tests do not depend on one another. Within a test, many steps work on the text
 * the step before left, so their order matters.
 */
#include "platform/atl/cstring.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <map>

#include "platform/atl/wiping_cstring.h"
#include "platform/com/com_error.h"

TEST(CString, FormatReplacesAndAppendFormatAppends) {
    CString s(L"old text");
    // %s takes the CString object itself, and %X prints the negative HRESULT as its 32-bit
    // pattern.
    s.Format(L"Error: 0x%X. Description: %s", static_cast<HRESULT>(0x8004041A), CString(L"no route"));
    EXPECT_STREQ(s, L"Error: 0x8004041A. Description: no route");
    s.AppendFormat(L" (%d)", 3);
    EXPECT_STREQ(s, L"Error: 0x8004041A. Description: no route (3)");
    int before = s.GetLength();
    // Clearing s before reading the arguments would leave only the bar, a length of 1.
    s.Format(L"%s|%s", s, s);  // the old text as an argument of its own replacement
    EXPECT_EQ(s.GetLength(), 2 * before + 1);
    CString sure;
    sure.Format(L"%d%%", 100);
    EXPECT_STREQ(sure, L"100%");
}

TEST(CString, SubstringsClampLikeTheWindowsClass) {
    CString s(L"abcdef");
    // The result is held as a CString, not a pointer, so it outlives the temporary that Left,
    // Right or Mid returns.
    struct Case {
        CString got;
        const wchar_t* want;
    };
    // Negative counts give empty text and large ones stop at the end. A negative start counts as 0
    // without shortening the count, so Mid(-1, 2) still gives two characters.
    const Case cases[] = {
        {s.Left(2), L"ab"},     {s.Left(-1), L""},       {s.Left(99), L"abcdef"},
        {s.Right(2), L"ef"},    {s.Right(99), L"abcdef"}, {s.Right(-3), L""},
        {s.Mid(2), L"cdef"},    {s.Mid(2, 2), L"cd"},     {s.Mid(-1, 2), L"ab"},
        {s.Mid(5, 9), L"f"},    {s.Mid(9), L""},          {s.Mid(1, -1), L""},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.got, c.want);
}

TEST(CString, SearchAndReplace) {
    CString s(L"a:b::c");
    // The colons stand at 1, 3 and 4, and the search from 2 includes its start position.
    EXPECT_EQ(s.Find(L':'), 1);
    EXPECT_EQ(s.Find(L':', 2), 3);
    EXPECT_EQ(s.Find(L"::"), 3);
    EXPECT_EQ(s.Find(L'x'), -1);
    // A start outside the text finds nothing; unlike in Mid, a negative one is not moved to 0.
    EXPECT_EQ(s.Find(L':', 99), -1);
    EXPECT_EQ(s.Find(L':', -1), -1);
    EXPECT_EQ(s.ReverseFind(L':'), 4);
    // The earliest match in the text counts, not the order of the set: b at 2 comes before c at 5.
    EXPECT_EQ(s.FindOneOf(L"cb"), 2);

    EXPECT_EQ(s.Replace(L"::", L"-"), 1);
    EXPECT_STREQ(s, L"a:b-c");
    EXPECT_EQ(s.Replace(L':', L'='), 1);
    // Empty search text matches nowhere and changes nothing, while a null replacement, next,
    // deletes the match.
    EXPECT_EQ(s.Replace(L"", L"x"), 0);
    EXPECT_EQ(s.Replace(L"b", nullptr), 1);
    EXPECT_STREQ(s, L"a=-c");
    CString overlap(L"aaaa");
    EXPECT_EQ(overlap.Replace(L"aa", L"a"), 2);  // matches do not overlap, replacements are not rescanned
    EXPECT_STREQ(overlap, L"aa");
    EXPECT_EQ(overlap.Remove(L'a'), 2);
    EXPECT_TRUE(overlap.IsEmpty());

    CString edit(L"held");
    // Insert and Delete return the new length: "[held" is 5, "[held]" is 6 with position 99 moved
    // to the end, and "[ld]" is 4. The last Delete removes just the one character left from
    // position 3.
    EXPECT_EQ(edit.Insert(0, L'['), 5);
    EXPECT_EQ(edit.Insert(99, L"]"), 6);
    EXPECT_EQ(edit.Delete(1, 2), 4);
    EXPECT_STREQ(edit, L"[ld]");
    EXPECT_EQ(edit.Delete(3, 99), 3);
}

TEST(CString, TrimAndCase) {
    CString s(L" \t name \r\n");
    // Trimming changes the string it is called on, so copies keep both ends of s intact for the
    // next lines.
    EXPECT_STREQ(CString(s).TrimLeft(), L"name \r\n");
    EXPECT_STREQ(CString(s).TrimRight(), L" \t name");
    EXPECT_STREQ(s.Trim(), L"name");
    EXPECT_STREQ(CString(L"xx-a-xx").Trim(L'x'), L"-a-");
    // The argument is a set of characters, not a prefix or suffix.
    EXPECT_STREQ(CString(L"{guid}").Trim(L"{}"), L"guid");
    EXPECT_STREQ(CString(L"Gb \xE9\x3B1").MakeUpper(), L"GB \xC9\x391");  // not only ASCII
    EXPECT_STREQ(CString(L"GB \xC9").MakeLower(), L"gb \xE9");
    EXPECT_EQ(CString(L"gb").CompareNoCase(L"GB"), 0);
    EXPECT_EQ(CString(L"\xE9t\xE9").CompareNoCase(L"\xC9T\xC9"), 0);
    EXPECT_LT(CString(L"a").CompareNoCase(L"B"), 0);
    EXPECT_GT(CString(L"a").Compare(L"B"), 0);        // ordinal: 'B' sorts before 'a'
    // '_' is 0x5F, between 'A' (0x41) and 'a' (0x61), so upper-casing both sides would reverse
    // this result.
    EXPECT_LT(CString(L"_").CompareNoCase(L"A"), 0);  // both sides lower-cased: '_' before 'a'
    EXPECT_EQ(CString(L"ab").CompareNoCase(nullptr), 1);
}

TEST(CString, ComparisonsAndOrderForMaps) {
    // Keys that differ only in case stay separate entries, since the map's order is by character
    // value.
    std::map<CString, int> m{{L"beta", 2}, {L"Alpha", 1}, {L"alpha", 3}};
    auto it = m.begin();
    EXPECT_STREQ(it->first, L"Alpha");  // ordinal, case-sensitive
    EXPECT_STREQ((++it)->first, L"alpha");
    EXPECT_TRUE(CString(L"x") == L"x");
    EXPECT_TRUE(L"x" == CString(L"x"));
    EXPECT_TRUE(CString(L"x") != L"y");
    EXPECT_TRUE(CString() == nullptr);
    EXPECT_STREQ(L"a" + CString(L"b") + L'c' + CString(L"d"), L"abcd");
}

TEST(CString, BufferRoundTrip) {
    CString s(L"abc");
    // Room for ten characters and the terminator, which the wcscpy below fills exactly.
    wchar_t* p = s.GetBuffer(10);
    EXPECT_STREQ(p, L"abc");  // holds the text so far
    wcscpy(p, L"0123456789");
    s.ReleaseBuffer();
    EXPECT_EQ(s.GetLength(), 10);
    // Asking for less than the current length keeps the text, so cutting at index 2 leaves "01".
    p = s.GetBuffer(4);
    p[2] = L'\0';
    s.ReleaseBuffer();  // the length follows the first NUL
    EXPECT_STREQ(s, L"01");
    s.GetBufferSetLength(5);
    // An explicit length is used as given, without looking for a NUL.
    s.ReleaseBuffer(3);
    EXPECT_EQ(s.GetLength(), 3);
    s.GetBuffer(2);
    s.ReleaseBuffer(99);  // cannot grow past the buffer
    EXPECT_EQ(s.GetLength(), 3);
}

TEST(CString, IndexingOutsideTheTextThrows) {
    CString s(L"ab");
    EXPECT_EQ(s[1], L'b');
    // The terminator may be read at the index equal to the length, but SetAt refuses that index,
    // as a write there would leave the text unterminated.
    EXPECT_EQ(s.GetAt(2), L'\0');
    EXPECT_THROW(s.GetAt(3), _com_error);
    EXPECT_THROW(s.GetAt(-1), _com_error);
    EXPECT_THROW(s.SetAt(2, L'x'), _com_error);
    s.SetAt(0, L'x');
    EXPECT_STREQ(s, L"xb");
}

TEST(CString, SysStringKeepsTheWholeText) {
    // The explicit count carries the text past its inner NUL; without it the string would end
    // after "a".
    CString s(L"a\0b", 3);
    EXPECT_EQ(s.GetLength(), 3);
    BSTR b = s.AllocSysString();
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[2], L'b');
    SysFreeString(b);
    // Empty text still gives an allocated BSTR of length 0, not null, and the caller has to free
    // it.
    BSTR empty = CString().AllocSysString();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    // Narrow text is read as UTF-8: the two bytes become one character.
    EXPECT_STREQ(CString("\xC3\xA9"), L"\xE9");
    EXPECT_STREQ(CString(static_cast<const wchar_t*>(nullptr)), L"");
}

namespace {

TEST(WipingCStringTest, AnAssignmentWipesTheOldTextFirst) {
    WipingCString password(L"a long old password text");
    const wchar_t* buffer = password.GetString();
    password = L"new";  // fits: the buffer is reused
    // Stops the test if the buffer moved, because the check below reads through the old pointer.
    ASSERT_EQ(password.GetString(), buffer);
    EXPECT_EQ(password, L"new");
    // The old text had 24 characters. "new" and its NUL take indexes 0 to 3, so 4 to 23 must be
    // zero.
    EXPECT_TRUE(std::all_of(buffer + 4, buffer + 24, [](wchar_t c) { return c == 0; }));

    // A move hands this side's old buffer, wiped, to the string it takes from.
    WipingCString target(L"another old password text");
    const wchar_t* old = target.GetString();
    CString source(L"the moved-in password text");
    target = std::move(source);
    EXPECT_EQ(target, L"the moved-in password text");
    // source now owns the old buffer, which keeps the pointer valid for reading all 25 former
    // characters.
    ASSERT_EQ(source.GetString(), old);
    EXPECT_TRUE(std::all_of(old, old + 25, [](wchar_t c) { return c == 0; }));
}

}  // namespace
