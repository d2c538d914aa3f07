/*
 * Checks how GUIDs are generated, written as text and parsed, both through the platform helpers
 * and through the Windows-style calls built around the same GUID type. Generated values are tested
 * for their version bits and for being distinct, and a fixed sample anchors the exact text forms.
 * Failed parses must leave the output as it was.
 */
#include "platform/core/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace {
// The first two bytes of the array print as the fourth group, B4D4, and the other six as the last.
constexpr GUID kSample = {0x3BC4F3A1, 0x652A, 0x11D1, {0xB4, 0xD4, 0x00, 0xC0, 0x4F, 0xC2, 0xDB, 0x8D}};
}

TEST(Guid, NewGuidsAreRandomVersionFour) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 200; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        // The top four bits of Data3 hold the version, 4, and the top two bits of the next byte
        // hold the variant, binary 10.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] >> 6, 2);
        seen.insert(platform::GuidText(g, false, false));
        UUID u;
        ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
        seen.insert(platform::GuidText(u, false, false));
    }
    // 200 rounds with one GUID from each of the two generators.
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(Guid, TextFormsAndRoundTrip) {
    EXPECT_EQ(platform::GuidText(kSample, true, true), L"{3BC4F3A1-652A-11D1-B4D4-00C04FC2DB8D}");
    EXPECT_EQ(platform::GuidText(GUID_NULL, false, false), L"00000000-0000-0000-0000-000000000000");

    RPC_WSTR text = nullptr;
    ASSERT_EQ(UuidToStringW(&kSample, &text), RPC_S_OK);
    EXPECT_STREQ(text, L"3bc4f3a1-652a-11d1-b4d4-00c04fc2db8d");
    EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);

    for (int i = 0; i < 20; ++i) {
        GUID g, back{};
        CoCreateGuid(&g);
        // The rounds 0 to 3 already cover all four combinations of the two flags.
        ASSERT_TRUE(platform::ParseGuid(platform::GuidText(g, i % 2 == 0, i % 3 == 0), &back));
        EXPECT_EQ(back, g);
    }
}

TEST(Guid, StringFromGuid2NeedsRoomForTheTerminator) {
    // 32 digits, 4 hyphens, 2 braces and the terminator make 39.
    wchar_t buffer[39];
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
    EXPECT_STREQ(buffer, L"{3BC4F3A1-652A-11D1-B4D4-00C04FC2DB8D}");
    wchar_t small[38] = L"untouched";
    EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);
    EXPECT_STREQ(small, L"untouched");
}

TEST(Guid, ParsingRefusesMalformedText) {
    GUID g = kSample;
    const wchar_t* bad[] = {
        L"", L"{}", L"3bc4f3a1-652a-11d1-b4d4-00c04fc2db8",   // one digit short
        L"3bc4f3a1-652a-11d1-b4d4-00c04fc2db8d0",             // one digit long
        L"3bc4f3a1+652a-11d1-b4d4-00c04fc2db8d",              // wrong separator
        L"3bc4f3a1-652a-11d1-b4d4-00c04fc2dbxd",              // not hexadecimal
        L"{3bc4f3a1-652a-11d1-b4d4-00c04fc2db8d",             // unbalanced brace
        L" 3bc4f3a1-652a-11d1-b4d4-00c04fc2db8d ",
    };
    for (const wchar_t* text : bad) EXPECT_FALSE(platform::ParseGuid(text, &g)) << text;
    EXPECT_EQ(g, kSample);

    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromString(L"{3bc4f3a1-652A-11d1-b4d4-00c04fc2db8d}", &clsid), S_OK);
    EXPECT_EQ(clsid, kSample);
    EXPECT_EQ(CLSIDFromString(L"3bc4f3a1-652a-11d1-b4d4-00c04fc2db8d", &clsid), CO_E_CLASSSTRING);  // braces required
    EXPECT_EQ(IIDFromString(L"{not-a-guid}", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, kSample);
    // Null text is not an error: it yields the null GUID.
    EXPECT_EQ(IIDFromString(nullptr, &clsid), S_OK);
    EXPECT_EQ(clsid, GUID_NULL);
}
