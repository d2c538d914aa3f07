/*
 * Checks the small helpers of foundation/util: text splitting, GUID text, the Str formatter, the
 * step from a failed HRESULT to a _com_error, and the reentrant lock. The tests share no fixture.
 * Within the CheckHResult test the order of steps counts, because COM keeps error info per thread
 * and the first throw uses up what FailWithThreadInfo left there. The lock tests start real
 * threads and join them before they read the shared result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cwctype>
#include <stdexcept>
#include <thread>

#include "foundation/util/com_errors.h"
#include "foundation/util/critical_section.h"
#include "foundation/util/guid_to_string.h"
#include "foundation/util/split_string.h"
#include "foundation/util/str.h"
#include "platform/core/guid.h"

TEST(SplitString, PiecesFollowTheLineReadingRules) {
    struct Case {
        const wchar_t* text;
        std::vector<std::wstring> pieces;
    };
    // A separator ends a piece, and an empty rest after the last one is no piece: "alpha:" gives
    // one piece, ":" one empty piece and "" none. Blanks are kept.
    const Case cases[] = {
        {L"alpha::beta", {L"alpha", L"", L"beta"}},
        {L"alpha:", {L"alpha"}},
        {L"", {}},
        {L":", {L""}},
        {L" a : b ", {L" a ", L" b "}},
        {L"single", {L"single"}},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> out;
        SplitString(c.text, L':', out);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
    // Pieces are appended; what the vector already holds stays in front.
    std::vector<std::wstring> kept{L"first"};
    SplitString(L"x:y", L':', kept);
    EXPECT_EQ(kept, (std::vector<std::wstring>{L"first", L"x", L"y"}));
}

TEST(GuidToString, ThirtySixLowerCaseCharactersWithoutBraces) {
    EXPECT_STREQ(GuidToString(GUID_NULL), L"00000000-0000-0000-0000-000000000000");
    const GUID sample = {0x51999FE1, 0xEDB9, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};
    EXPECT_STREQ(GuidToString(sample), L"51999fe1-edb9-11d3-90fa-00c04f56b3af");
    for (int i = 0; i < 20; ++i) {
        GUID g;
        CoCreateGuid(&g);
        CString text = GuidToString(g);
        // ASSERT rather than EXPECT, since the loop below indexes 36 characters: 32 hex digits and
        // 4 hyphens.
        ASSERT_EQ(text.GetLength(), 36);
        for (int k = 0; k < 36; ++k) EXPECT_FALSE(iswupper(text[k])) << text.GetString();
    }
}

TEST(Str, FormatReplacesAndAppendingNullChangesNothing) {
    Str s(L"earlier text");
    s.mvFormat(L"Error: 0x%X. Description: %s", static_cast<HRESULT>(0x80040207), L"Could not access the item");
    EXPECT_EQ(s.text, L"Error: 0x80040207. Description: Could not access the item");
    s.mvFormat(L"%d", 5);
    EXPECT_EQ(s.text, L"5");
    // Appending a null pointer must leave "5" as it is.
    s += static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(s.text, L"5");
    s += Str(L" and");
    Str joined = s + L" more";
    EXPECT_EQ(joined.text, L"5 and more");
    // Also shows that the + above left s itself unchanged.
    EXPECT_EQ(Str(s, nullptr).text, L"5 and");
    Str small(L"");
    // %X pads nothing, so 0x8004 stays four digits long.
    small.mvFormat(L"0x%X", static_cast<HRESULT>(0x8004));
    EXPECT_EQ(small.text, L"0x8004");
}

namespace {

std::wstring DescriptionOf(const _com_error& e) {
    _bstr_t d = e.Description();
    // Keeps a missing description apart from real text in a failed comparison.
    return d ? std::wstring(d.view()) : L"<none>";
}

// Leaves error info on the thread, as a failed COM call does.
void FailWithThreadInfo(const wchar_t* text) {
    IErrorInfo* info = CreateErrorInfoWithDescription(text);
    SetErrorInfo(0, info);
    // SetErrorInfo holds its own reference, so only the creator's is given up here.
    info->Release();
}

}  // namespace

TEST(CheckHResult, SuccessReturnsAndFailureThrowsWithTheRightText) {
    EXPECT_NO_THROW(CheckHResult(S_OK));
    // S_FALSE is a success code, so the text goes unused.
    EXPECT_NO_THROW(CheckHResult(S_FALSE, L"ignored"));

    FailWithThreadInfo(L"from the failed call");
    try {
        CheckHResult(E_FAIL, L"Out of memory in Test::mvRun");
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_EQ(DescriptionOf(e), L"from the failed call");  // the thread's error info wins
    }
    try {
        CheckHResult(E_OUTOFMEMORY, L"Out of memory in Test::mvRun");  // the info was taken above
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
        EXPECT_EQ(DescriptionOf(e), L"Out of memory in Test::mvRun");
    }
    try {
        CheckHResult(E_POINTER);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_POINTER);
        // With neither thread info nor a text there is nothing to attach.
        IErrorInfo* info = e.ErrorInfo();
        EXPECT_EQ(info, nullptr);
    }
}

TEST(ComErrors, ThrowCarriesTheDescriptionAndNullTextGivesNone) {
    try {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, L"Out of memory in Blob::mvGrow");
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
        EXPECT_EQ(DescriptionOf(e), L"Out of memory in Blob::mvGrow");
    }
    IErrorInfo* info = CreateErrorInfoWithDescription(nullptr);
    ASSERT_NE(info, nullptr);
    // Starts as a non-null dummy, so the null seen below must have been written by GetDescription.
    BSTR d = reinterpret_cast<BSTR>(1);
    info->GetDescription(&d);
    EXPECT_EQ(d, nullptr);
    info->Release();
}

TEST(Locks, ReentrantAndReleasedWhenTheBlockEndsByAnException) {
    utility::CCriticalSection section;
    std::atomic<bool> otherGotIt{false};
    try {
        utility::CSingleLock outer(&section);
        utility::CSingleLock inner(&section);  // the holder may enter again
        throw std::runtime_error("leave the block");
    } catch (const std::runtime_error&) {
    }
    // Both levels were left: another thread can take it.
    std::thread other([&] {
        utility::CSingleLock lock(&section);
        otherGotIt = true;
    });
    // Were a level still held, the other thread would block and this join would hang.
    other.join();
    EXPECT_TRUE(otherGotIt);
}

TEST(Locks, ExcludeOtherThreadsWhileHeld) {
    utility::CCriticalSection section;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                utility::CSingleLock lock(&section);
                // Read and write are separate steps: without the lock two threads could both read
                // 7 and both write 8, and the total would fall short of 4 * 10000.
                long seen = counter;
                counter = seen + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}
