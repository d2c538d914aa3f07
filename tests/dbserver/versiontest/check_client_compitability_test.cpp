/*
 * Checks the decision that accepts or refuses a client, and the text that goes with a refusal. One
 * call of mbCheck takes the server version, its point release and the SupportedSP string, and
 * leaves these inputs and the message in the same object, where the tests read them.
 * moAddInstalledVersions builds on that stored result, so it needs an mbCheck before it.
 */
#include "dbserver/versiontest/check_client_compitability.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr wchar_t kIncompatible[] = L"The program and the file vault are of incompatible versions";

struct Case {
    int version;
    int pointRelease;
    const wchar_t* supportedSp;
    bool accepted;
    const wchar_t* message;  // after the test
};

std::wstring Text(const CString& s) { return std::wstring(s.GetString(), s.GetLength()); }

TEST(ClientVersionTest, DecidesByVersionRangeAndDemandedClient) {
    // Versions 3400 to 3499 are in range, and the demanded client is then compared with 3400,
    // service pack 0. In the texts 3450 with point release 2 reads 34.50.2, and a demand of 3500.1
    // reads 35.0.1. The demand 99999999999 is held at 2147483647 and so reads 21474836.47.0.
    const Case cases[] = {
        // Out of range: refused whatever SupportedSP says.
        {3399, 0, L"0", false, kIncompatible},
        {3500, 0, L"0", false, kIncompatible},
        {1600, 0, L"0", false, kIncompatible},
        // SupportedSP that demands nothing.
        {3400, 0, L"0", true, L""},
        {3400, 0, L"", true, L""},
        {3400, 0, L"abc", true, L""},
        {3400, 0, L"0.5", true, L""},
        {3499, 7, L"  0", true, L""},
        // A demanded client of at most 3400 with service pack 0.
        {3400, 0, L"3400", true, L""},
        {3400, 0, L"3300.0", true, L""},
        {3400, 0, L" +3400.0", true, L""},
        // A newer client or service pack is demanded.
        {3400, 0, L"3400.1", false, L"Server version 34.0.0 requires client version 34.0.1 or later"},
        {3400, 0, L"3500", false, L"Server version 34.0.0 requires client version 35.0.0 or later"},
        {3450, 2, L"3500.1", false, L"Server version 34.50.2 requires client version 35.0.1 or later"},
        {3401, 1, L"99999999999", false,
         L"Server version 34.1.1 requires client version 21474836.47.0 or later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << testing::PrintToString(std::wstring(c.supportedSp)));
        CCheckClientCompitability check;
        EXPECT_EQ(check.mbCheck(c.version, c.pointRelease, c.supportedSp), c.accepted);
        EXPECT_EQ(Text(check.message), c.message);
        EXPECT_EQ(check.version, c.version);
        EXPECT_EQ(check.pointRelease, c.pointRelease);
        EXPECT_EQ(Text(check.supportedSp), c.supportedSp);
    }
}

TEST(ClientVersionTest, EachTestStartsWithAnEmptyMessage) {
    CCheckClientCompitability check;
    // The refusal has to come first: it leaves a text that the accepted call on the same object
    // must clear.
    EXPECT_FALSE(check.mbCheck(3500, 0, L"0"));
    EXPECT_TRUE(check.mbCheck(3400, 0, L"0"));
    EXPECT_EQ(Text(check.message), L"");
}

TEST(ClientVersionTest, InstalledVersionsAreAppendedToTheRefusal) {
    CCheckClientCompitability check;
    EXPECT_FALSE(check.mbCheck(3450, 2, L"3500.1"));
    EXPECT_EQ(Text(check.moAddInstalledVersions()),
              L"Server version 34.50.2 requires client version 35.0.1 or later\n\n"
              L"Client version installed: 34.0.0\nServer version installed: 34.50.2");
}

}  // namespace
