/*
 * Checks the plain BSTR functions first and then _bstr_t, whose copies share one string. The plain
 * tests free each string themselves. In the _bstr_t tests a string is freed by hand only when copy
 * or Detach has handed it out and it was not attached again.
 */
#include "platform/com/bstr.h"
#include "platform/com/bstr_t.h"
#include "platform/com/com_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(Bstr, LengthLivesWithTheStringAndNulsAreKept) {
    BSTR s = SysAllocStringLen(L"a\0b", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    // The count is passed because a plain pointer would be read only up to the inner NUL.
    EXPECT_EQ(std::wstring(s, 3), std::wstring(L"a\0b", 3));
    // The terminator lies beyond the counted length.
    EXPECT_EQ(s[3], L'\0');
    SysFreeString(s);

    BSTR zeroed = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(SysStringLen(zeroed), 4u);
    EXPECT_EQ(std::wstring(zeroed, 4), std::wstring(4, L'\0'));
    SysFreeString(zeroed);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, ByteLengthCountsTheUtf16Form) {
    BSTR s = SysAllocString(L"ab\x1F600");  // two units, then a surrogate pair
    EXPECT_EQ(SysStringLen(s), 3u);
    // The length counts wchar_t elements, 3 here, but the byte length counts UTF-16: 1 + 1 + 2
    // units of 2 bytes make 8.
    EXPECT_EQ(SysStringByteLen(s), 8u);
    SysFreeString(s);
}

TEST(Bstr, ReallocationMayCopyFromTheOldString) {
    BSTR s = SysAllocString(L"hello world");
    // The source lies inside the string being replaced, so it must be copied before the old one is
    // freed.
    ASSERT_EQ(SysReAllocString(&s, s + 6), TRUE);
    EXPECT_STREQ(s, L"world");
    EXPECT_EQ(SysStringLen(s), 5u);
    // A null source gives an empty string, unlike SysAllocString, which returns null.
    ASSERT_EQ(SysReAllocString(&s, nullptr), TRUE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 0u);
    SysFreeString(s);
    EXPECT_EQ(SysReAllocString(nullptr, L"x"), FALSE);
}

TEST(BstrT, CopiesShareAndOutliveTheOriginal) {
    _bstr_t copy;
    {
        _bstr_t original(L"shared");
        copy = original;
        // Equal pointers show that assignment shares the text instead of duplicating it.
        EXPECT_EQ(static_cast<const wchar_t*>(copy), static_cast<const wchar_t*>(original));
    }
    EXPECT_STREQ(copy, L"shared");
    EXPECT_EQ(copy.length(), 6u);
    _bstr_t moved(std::move(copy));
    EXPECT_STREQ(moved, L"shared");
    EXPECT_TRUE(!copy);
}

TEST(BstrT, EmptyReadsAsNullAndEqualsTheEmptyText) {
    _bstr_t empty;
    EXPECT_EQ(static_cast<const wchar_t*>(empty), nullptr);
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_FALSE(empty);
    // An empty object reads as null yet equals one holding a zero-length string.
    EXPECT_TRUE(empty == _bstr_t(L""));
    EXPECT_TRUE(empty == nullptr);
    EXPECT_EQ(platform::WFormat(L"[%s]", empty), L"[(null)]");
    EXPECT_EQ(platform::WFormat(L"[%s]", _bstr_t(L"x")), L"[x]");
}

TEST(BstrT, OwnershipMovesThroughAttachDetachCopyAndGetAddress) {
    _bstr_t a(SysAllocString(L"taken"), false);  // takes ownership
    BSTR own = a.copy();
    // copy allocates a string of its own, which the caller frees.
    EXPECT_NE(own, static_cast<const wchar_t*>(a));
    EXPECT_STREQ(own, L"taken");
    SysFreeString(own);

    BSTR detached = a.Detach();
    EXPECT_TRUE(!a);
    EXPECT_STREQ(detached, L"taken");
    a.Attach(detached);  // owned again
    EXPECT_STREQ(a, L"taken");

    // Detaching a shared string leaves the other holders theirs.
    _bstr_t other = a;
    // The caller gets a string it may free while other still holds its text.
    BSTR fromShared = a.Detach();
    EXPECT_STREQ(other, L"taken");
    SysFreeString(fromShared);

    // Meant for output parameters: what is stored through the pointer belongs to other, so it is
    // not freed here.
    BSTR* out = other.GetAddress();  // the old text is released, not leaked
    EXPECT_EQ(*out, nullptr);
    *out = SysAllocString(L"filled");
    EXPECT_STREQ(other, L"filled");
    EXPECT_EQ((_bstr_t(L"ab") + _bstr_t(L"cd")).length(), 4u);
    _bstr_t narrow("\xC3\xA9t\xC3\xA9");
    EXPECT_STREQ(narrow, L"\xE9t\xE9");
}

TEST(BstrT, CopiesMayBeReleasedOnManyThreads) {
    _bstr_t shared(L"counted");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([shared] {
            // Each round takes and drops a share, 8000 times over all threads; a count that lost
            // updates could free the text early.
            for (int i = 0; i < 1000; ++i) {
                _bstr_t local = shared;
                ASSERT_EQ(local.length(), 7u);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_STREQ(shared, L"counted");
}
