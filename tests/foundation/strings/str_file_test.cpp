#include "foundation/strings/str_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "foundation/strings/lan_reader.h"
#include "tests/foundation/strings/lan_fixture.h"
#include "tests/support/temp_root.h"

using lanfixture::Form;

namespace {

class StrFileTest : public ::testing::Test {
protected:
    std::string File(const std::string& name) { return root_.path() + "/" + name; }
    std::wstring WFile(const std::string& name) { return platform::FromUtf8(File(name)); }

    int Load(StrFile& file, const std::wstring& text, Form form = Form::Utf16) {
        lanfixture::Write(File("t.Lan"), text, form);
        return file.miLoadFile(WFile("t.Lan").c_str());
    }

    static std::wstring Get(const StrFile& file, int id, const wchar_t* section = L"TS") {
        const wchar_t* text = file.mpoGetString(id, section);
        return text ? text : L"<none>";
    }

    testsupport::TempRoot root_;
};

TEST_F(StrFileTest, ResultCodesOfWellFormedAndDamagedFiles) {
    struct Case {
        const wchar_t* text;
        int result;
        const wchar_t* text5;  // what id 5 of "TS" holds afterwards
    };
    const Case cases[] = {
        {L"", 0, L"<none>"},
        {L"{only a comment\nover two lines}", 0, L"<none>"},
        {L"\u00A7", 0, L"<none>"},  // a section mark at the very end ends the file cleanly
        {L"\u00A7[TS] 5 [A]\n", 0, L"A"},
        {L"\u00A7[TS] 5 [A] 5 [B]", 4, L"A"},
        {L"\u00A7[TS] 5", 3, L"<none>"},    // a number at the very end
        {L"\u00A7[TS] 5\n", 6, L"<none>"},  // the text ends after the entry number
        {L"5 [A]", 3, L"<none>"},           // an entry before any section
        {L"\u00A7[TS] [A]", 3, L"<none>"},  // a text where an entry number belongs
        {L"\u00A7[TS] (1)", 3, L"<none>"},  // an alias id where an entry number belongs
        {L"\u00A7[TS] 5[A]", 3, L"<none>"}, // no blank after the number
        {L"\u00A7 5 [A]", 3, L"<none>"},    // a section mark without its name
        {L"\u00A7[TS] 5 \u00A7[X]", 3, L"<none>"},
        {L"\u00A7[TS] 5 [A] 6 (5) 7", 3, L"A"},
        {L"\u00A7[TS] 5 [A] x", 3, L"A"},   // an unexpected character keeps what came before
        {L"\u00A7[TS] 5 [A] {never closed", 5, L"A"},
        {L"\u00A7[TS] 5 [never closed", 5, L"<none>"},
        {L"\u00A7[TS] 5 (3", 5, L"<none>"},
        {L"\u00A7[TS] 5 (3)", 6, L"<none>"},
        {L"\u00A7[TS] 5 (3)\n", 6, L"<none>"},
        {L"\u00A7[TS] 99999999999 [A]", 3, L"<none>"},  // an id beyond the int range
    };
    for (const Case& c : cases) {
        StrFile file;
        EXPECT_EQ(Load(file, c.text), c.result) << platform::ToUtf8(c.text);
        EXPECT_EQ(Get(file, 5), c.text5) << platform::ToUtf8(c.text);
    }
}

TEST_F(StrFileTest, TextsKeepTheirLineBreaksAndSectionsMerge) {
    StrFile file;
    ASSERT_EQ(Load(file, L"{ header }\r\n\u00A7[TS]\r\n1\t[Line one\r\nline two]\n\u00A7[Other] 1 [X]\n"
                         L"\u00A7[TS] 2 [Second]\n"),
              0);
    EXPECT_EQ(Get(file, 1), L"Line one\r\nline two");
    EXPECT_EQ(Get(file, 2), L"Second");
    EXPECT_EQ(Get(file, 1, L"Other"), L"X");
    EXPECT_EQ(Get(file, 1, L"ts"), L"<none>");  // section names are case-sensitive
    EXPECT_EQ(Get(file, 3), L"<none>");
}

TEST_F(StrFileTest, Utf16AndAnsiFormsLoadTheSameTexts) {
    const std::wstring text = L"\u00A7[TS] 1 [Caf\u00E9 \u20AC 5]\n2 (1) [TS]\n\u00A7[\u00C4rger] 3 [\u00FC]\n";
    StrFile wide, ansi;
    ASSERT_EQ(Load(wide, text, Form::Utf16), 0);
    ASSERT_EQ(Load(ansi, text, Form::Ansi), 0);
    for (StrFile* f : {&wide, &ansi}) {
        EXPECT_EQ(Get(*f, 1), L"Caf\u00E9 \u20AC 5");
        EXPECT_EQ(Get(*f, 2), L"Caf\u00E9 \u20AC 5");
        EXPECT_EQ(Get(*f, 3, L"\u00C4rger"), L"\u00FC");
    }
}

TEST_F(StrFileTest, TheTextEndsAtItsFirstNul) {
    StrFile wide, ansi;
    EXPECT_EQ(Load(wide, std::wstring(L"\u00A7[TS] 1 [A]\n\0 2 [B]\n", 21), Form::Utf16), 0);
    EXPECT_EQ(Load(ansi, std::wstring(L"\u00A7[TS] 1 [A]\n\0 2 [B]\n", 21), Form::Ansi), 0);
    for (StrFile* f : {&wide, &ansi}) {
        EXPECT_EQ(Get(*f, 1), L"A");
        EXPECT_EQ(Get(*f, 2), L"<none>");
    }
}

TEST_F(StrFileTest, TokensUpToTheirLimitLoadAndLongerOnesAreDamage) {
    const std::wstring longest(lan::kMaxTokenUnits, L'x');
    StrFile file;
    ASSERT_EQ(Load(file, L"\u00A7[TS] 1 [" + longest + L"]\n"), 0);
    EXPECT_EQ(Get(file, 1), longest);

    StrFile tooLong;
    EXPECT_EQ(Load(tooLong, L"\u00A7[TS] 1 [A]\n2 [" + longest + L"x]\n"), 3);
    EXPECT_EQ(Get(tooLong, 1), L"A");
    EXPECT_EQ(Get(tooLong, 2), L"<none>");

    // A character outside the Basic Multilingual Plane takes two of the 4,095 units.
    StrFile pairs;
    EXPECT_EQ(Load(pairs, L"\u00A7[TS] 1 [" + std::wstring(2048, L'\U0001F600') + L"]\n"), 3);
}

TEST_F(StrFileTest, AliasesFollowChainsAndEndOnCycles) {
    StrFile file;
    ASSERT_EQ(Load(file, L"\u00A7[TS] 1 [Mail sent.] 2 (1) [TS] 3 (7) [Other] 4 (9) [Missing]\n"
                         L"10 (11) [TS] 11 (10) [TS]\n"
                         L"20 (21) [TS] 21 (22) [TS] 22 (21) [TS]\n"
                         L"30 (  1) [TS] 31 (x) [TS]\n"
                         L"\u00A7[Other] 7 (2) [TS] 0 [Zero]\n"),
              0);
    EXPECT_EQ(Get(file, 2), L"Mail sent.");
    EXPECT_EQ(Get(file, 3), L"Mail sent.");  // TS 3 -> Other 7 -> TS 2 -> TS 1
    EXPECT_EQ(Get(file, 4), L"<none>");      // the target section does not exist
    EXPECT_EQ(Get(file, 10), L"<none>");     // back to where it started
    EXPECT_EQ(Get(file, 11), L"<none>");
    EXPECT_EQ(Get(file, 20), L"<none>");     // a cycle that never passes the start again
    EXPECT_EQ(Get(file, 30), L"Mail sent.");  // leading blanks in the alias id
    EXPECT_EQ(Get(file, 31, L"TS"), L"<none>");  // no digits: id 0 of TS, which has none
}

TEST_F(StrFileTest, ASecondFileMergesAndStopsAtAnIdTheFirstDefined) {
    StrFile file;
    ASSERT_EQ(Load(file, L"\u00A7[TS] 1 [First] 2 [Two]\n"), 0);
    lanfixture::Write(File("second.Lan"), L"\u00A7[TS] 3 [Three] 1 [Again] 4 [Four]\n\u00A7[StrWnd] 1 [W]\n");
    EXPECT_EQ(file.miLoadFile(WFile("second.Lan").c_str()), 4);
    EXPECT_EQ(Get(file, 1), L"First");
    EXPECT_EQ(Get(file, 3), L"Three");
    EXPECT_EQ(Get(file, 4), L"<none>");
    EXPECT_EQ(Get(file, 1, L"StrWnd"), L"<none>");
}

TEST_F(StrFileTest, FilesThatCannotBeOpened) {
    StrFile file;
    EXPECT_EQ(file.miLoadFile(WFile("missing.Lan").c_str()), 1);
    ::mkdir(File("folder.Lan").c_str(), 0755);
    EXPECT_EQ(file.miLoadFile(WFile("folder.Lan").c_str()), 1);
    EXPECT_EQ(file.miLoadFile(L""), 1);
    EXPECT_EQ(file.miLoadFile(nullptr), 1);
    // A path of 260 UTF-16 units or more does not fit the product's path limit.
    std::wstring longPath = WFile("") + std::wstring(300, L'a') + L".Lan";
    EXPECT_EQ(file.miLoadFile(longPath.c_str()), 1);
}

TEST_F(StrFileTest, FileNameMatchesWithoutRegardToCase) {
    lanfixture::Write(File("Program_GB.lan"), L"\u00A7[TS] 1 [Found]\n");
    StrFile file;
    EXPECT_EQ(file.miLoadFile(WFile("program_gb.LAN").c_str()), 0);
    EXPECT_EQ(Get(file, 1), L"Found");
}

TEST_F(StrFileTest, ProductDisplayNameReplacesTheCodeWord) {
    const std::wstring text = L"\u00A7[TS] 52 [Tesmira Database Server failed: Tesmira!]\n53 [tesmira]\n";
    {
        StrFile plain;
        ASSERT_EQ(Load(plain, text), 0);
        EXPECT_EQ(Get(plain, 52), L"Tesmira Database Server failed: Tesmira!");
    }
    lanfixture::SetString(HKEY_LOCAL_MACHINE, nullptr, L"Tesmira Vault");
    StrFile named;
    EXPECT_EQ(named.productName(), L"Tesmira Vault");
    ASSERT_EQ(Load(named, text), 0);
    EXPECT_EQ(Get(named, 52), L"Tesmira Vault Database Server failed: Tesmira Vault!");
    EXPECT_EQ(Get(named, 53), L"tesmira");  // the code word is matched with its case
}

}  // namespace
