/*
 * Checks environment expansion, lookup and change through the wide Windows-style calls, while the
 * variables themselves live in the process environment that setenv and getenv use. The fixture
 * sets the same variables before each test, since one test replaces and deletes them. The size
 * rules matter most here: expansion counts the terminator in its result, while a successful lookup
 * does not. Case-insensitive comparison, which variable names rely on as well, is tested at the
 * end.
 */
#include "platform/core/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/winerror.h"

namespace {

// Asks for the size first, then fills a string of exactly that size. The terminator is part of the
// count, so it lands in the string and is removed; empty input still needs 1.
std::wstring Expand(const wchar_t* text) {
    DWORD needed = ExpandEnvironmentStringsW(text, nullptr, 0);
    std::wstring out(needed, L'?');
    EXPECT_EQ(ExpandEnvironmentStringsW(text, out.data(), needed), needed);
    EXPECT_EQ(out.back(), L'\0');
    out.pop_back();
    return out;
}

class Environment : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TESMIRA_ENV_DIR", "/opt/tesmira", 1);
        setenv("TESMIRA_ENV_UTF8", "\xC3\xA9t\xC3\xA9", 1);
        setenv("TESMIRA_ENV_EMPTY", "", 1);
        unsetenv("TESMIRA_ENV_UNDEFINED");
    }
};

}  // namespace

// A percent sign that closes an undefined name is not reused to open the next one, which is why a
// defined name directly after it stays unexpanded.
TEST_F(Environment, ExpandReplacesDefinedNamesAndLeavesTheRestAsItStands) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"%TESMIRA_ENV_DIR%\\bin", L"/opt/tesmira\\bin"},
        {L"%tesmira_env_dir%", L"/opt/tesmira"},  // names match in any case
        {L"%TESMIRA_ENV_UTF8%", L"\u00e9t\u00e9"},
        {L"[%TESMIRA_ENV_EMPTY%]", L"[]"},
        {L"%TESMIRA_ENV_UNDEFINED%\\x", L"%TESMIRA_ENV_UNDEFINED%\\x"},
        {L"%TESMIRA_ENV_UNDEFINED%TESMIRA_ENV_DIR%", L"%TESMIRA_ENV_UNDEFINED%TESMIRA_ENV_DIR%"},
        {L"100%", L"100%"},
        {L"%%", L"%%"},
        {L"a%TESMIRA_ENV_DIR%%TESMIRA_ENV_DIR%b", L"a/opt/tesmira/opt/tesmirab"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand(c.in), c.out) << "input " << testing::PrintToString(std::wstring(c.in));
}

TEST_F(Environment, ExpandReportsTheSizeWithTerminatorAndWritesNothingWhenShort) {
    const wchar_t* text = L"%TESMIRA_ENV_DIR%";
    // The value has 12 characters, and the terminator makes 13.
    EXPECT_EQ(ExpandEnvironmentStringsW(text, nullptr, 0), 13u);
    wchar_t buffer[13];
    // The filler shows whether the call with one unit too few writes anything.
    std::wmemset(buffer, L'#', 13);
    EXPECT_EQ(ExpandEnvironmentStringsW(text, buffer, 12), 13u);
    EXPECT_EQ(buffer[0], L'#');
    EXPECT_EQ(ExpandEnvironmentStringsW(text, buffer, 13), 13u);
    EXPECT_STREQ(buffer, L"/opt/tesmira");
    EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, buffer, 13), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Environment, GetAndSetFollowTheWindowsSizeRules) {
    wchar_t buffer[16];
    EXPECT_EQ(GetEnvironmentVariableW(L"TESMIRA_ENV_DIR", buffer, 16), 12u);  // length without terminator
    EXPECT_STREQ(buffer, L"/opt/tesmira");
    EXPECT_EQ(GetEnvironmentVariableW(L"TESMIRA_ENV_DIR", buffer, 12), 13u);  // too small: size with it
    EXPECT_EQ(GetEnvironmentVariableW(L"TESMIRA_ENV_UNDEFINED", buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

    ASSERT_TRUE(SetEnvironmentVariableW(L"tesmira_env_dir", L"/srv"));  // replaces the existing one
    EXPECT_STREQ(std::getenv("TESMIRA_ENV_DIR"), "/srv");
    // A null value deletes the variable.
    ASSERT_TRUE(SetEnvironmentVariableW(L"TESMIRA_ENV_DIR", nullptr));
    EXPECT_EQ(std::getenv("TESMIRA_ENV_DIR"), nullptr);
    EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
    EXPECT_FALSE(SetEnvironmentVariableW(L"", L"x"));
}

TEST(CaseFold, UpperCasesUnicodeWhateverTheLocale) {
    EXPECT_TRUE(platform::EqualsNoCase(L"MailService", L"MAILSERVICE"));
    EXPECT_TRUE(platform::EqualsNoCase(L"\u00e4rger \u0101", L"\u00c4RGER \u0100"));
    EXPECT_FALSE(platform::EqualsNoCase(L"abc", L"abd"));
    // A lone surrogate has no upper case and must come back unchanged.
    EXPECT_EQ(platform::UpperCaseOf(static_cast<wchar_t>(0xD800)), static_cast<wchar_t>(0xD800));
}
