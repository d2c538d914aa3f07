/*
 * Checks how a language file is chosen and what its loading reports. Each test writes small files
 * into a temporary folder, sets registry values where the choice depends on them, loads, and looks
 * up a text by id and section. The file name is put together from a base name, an underscore and a
 * language code, and a file for StrWnd is loaded after the program's own. The last two tests go
 * through the global strings, which outlive a single test, unlike the StrFile objects used
 * elsewhere.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/strings/str_file.h"
#include "foundation/strings/ts_text.h"
#include "tests/foundation/strings/lan_fixture.h"
#include "tests/support/temp_root.h"

using lanfixture::Form;

namespace {

// A language folder named by the product's LanFileDir value, as an installation has it.
class LoadLanguageTest : public ::testing::Test {
protected:
    LoadLanguageTest() : folder_(root_.path() + "/Lan Files") {
        std::filesystem::create_directories(folder_);
        lanfixture::SetString(HKEY_LOCAL_MACHINE, L"LanFileDir", platform::FromUtf8(folder_));
    }

    void WriteLan(const std::string& name, const std::wstring& text, Form form = Form::Utf16) {
        lanfixture::Write(folder_ + "/" + name, text, form);
    }

    // Turns a missing text into a visible marker, because building a wstring from a null pointer
    // is undefined.
    static std::wstring Get(const StrFile& file, int id, const wchar_t* section = L"TS") {
        const wchar_t* text = file.mpoGetString(id, section);
        return text ? text : L"<none>";
    }

    // Has to stay above folder_, whose initial value is taken from its path; members are built in
    // the order of their declaration.
    testsupport::TempRoot root_;
    std::string folder_;
};

TEST_F(LoadLanguageTest, LoadsTheProgramFileAndTheSharedWindowFile) {
    WriteLan("DodeZeziVivivev_DE.Lan", L"\u00A7[TS] 30 [Hauptthread beendet]\n");
    // Written in the other form than the program file, so the form has to be detected for each
    // file separately.
    WriteLan("StrWnd_DE.Lan", L"\u00A7[StrWnd] 1 [OK]\n", Form::Ansi);
    StrFile file;
    EXPECT_TRUE(file.mbLoadLanguage(L"DodeZeziVivivev", nullptr, true, L"DE"));
    EXPECT_EQ(Get(file, 30), L"Hauptthread beendet");
    EXPECT_EQ(Get(file, 1, L"StrWnd"), L"OK");
}

TEST_F(LoadLanguageTest, TheFirstFileDecidesTheResult) {
    WriteLan("StrWnd_GB.Lan", L"\u00A7[StrWnd] 1 [OK]\n");
    StrFile missing;
    EXPECT_FALSE(missing.mbLoadLanguage(L"DodeZeziVivivev", nullptr, true, L"GB"));
    EXPECT_EQ(Get(missing, 1, L"StrWnd"), L"OK");  // the second file still loads

    // The stray x stops the reader after entry 1 has been stored, so the result is false while the
    // text A stays available.
    WriteLan("DodeZeziVivivev_GB.Lan", L"\u00A7[TS] 1 [A] x");
    StrFile damaged;
    EXPECT_FALSE(damaged.mbLoadLanguage(L"DodeZeziVivivev", nullptr, true, L"GB"));
    EXPECT_EQ(Get(damaged, 1), L"A");

    // Now the fault is in the shared file, whose text is never closed, and the program file is
    // whole.
    WriteLan("StrWnd_GB.Lan", L"\u00A7[StrWnd] 1 [OK");
    WriteLan("DodeZeziVivivev_GB.Lan", L"\u00A7[TS] 1 [A]\n");
    StrFile good;
    EXPECT_TRUE(good.mbLoadLanguage(L"DodeZeziVivivev", nullptr, true, L"GB"));  // the second's result is not told
}

TEST_F(LoadLanguageTest, LanguageComesFromTheArgumentTheUserSettingOrGB) {
    WriteLan("P_GB.Lan", L"\u00A7[TS] 1 [English]\n");
    WriteLan("P_FR.Lan", L"\u00A7[TS] 1 [Fran\u00E7ais]\n");
    WriteLan("P_SV.Lan", L"\u00A7[TS] 1 [Svenska]\n");
    // Uses a fresh StrFile for each call: loading a second file into the same object would stop at
    // id 1, which the first had already defined.
    auto loaded = [&](const wchar_t* language) {
        StrFile file;
        file.mbLoadLanguage(L"P", nullptr, true, language);
        return Get(file, 1);
    };
    EXPECT_EQ(loaded(nullptr), L"English");  // nothing set anywhere
    lanfixture::SetString(HKEY_CURRENT_USER, L"Language", L"FR");
    EXPECT_EQ(loaded(nullptr), L"Fran\u00E7ais");
    EXPECT_EQ(loaded(L""), L"Fran\u00E7ais");
    // The argument wins over the stored FR. A malformed argument, as in the loop below, leads to
    // GB and not back to the user's FR.
    EXPECT_EQ(loaded(L"SV"), L"Svenska");
    // Codes that are no plain language code never choose a file.
    for (const wchar_t* bad : {L"../P_SV", L"SV/..", L"S V", L"ABCDEFGHIJK"}) EXPECT_EQ(loaded(bad), L"English");
    // The user's value is read into ten characters; a longer one is not used.
    lanfixture::SetString(HKEY_CURRENT_USER, L"Language", L"ABCDEFGHIJK");
    EXPECT_EQ(loaded(nullptr), L"English");
    // Short enough to be read, so it is refused for its characters and not for its length.
    lanfixture::SetString(HKEY_CURRENT_USER, L"Language", L"../SV");
    EXPECT_EQ(loaded(nullptr), L"English");
}

TEST_F(LoadLanguageTest, FolderAndBaseNameFallbacks) {
    const std::string other = root_.path() + "/other";
    std::filesystem::create_directories(other);
    lanfixture::Write(other + "/P_GB.Lan", L"\u00A7[TS] 1 [From the given folder]\n");
    // The program's own file name without extension is the base name when none is given.
    lanfixture::Write(other + "/foundation_strings_test_GB.Lan", L"\u00A7[TS] 1 [Own name]\n");
    WriteLan("P_GB.Lan", L"\u00A7[TS] 1 [From the language folder]\n");

    StrFile given;
    // false selects the given folder, although the language folder holds a file of the same name.
    // The doubled slash at its end must do no harm.
    EXPECT_TRUE(given.mbLoadLanguage(L"P", platform::FromUtf8(other + "//").c_str(), false, L"GB"));
    EXPECT_EQ(Get(given, 1), L"From the given folder");

    StrFile preferred;  // the language folder wins over a given folder
    EXPECT_TRUE(preferred.mbLoadLanguage(L"P", platform::FromUtf8(other).c_str(), true, L"GB"));
    EXPECT_EQ(Get(preferred, 1), L"From the language folder");

    StrFile own;
    // Depends on the test program being called foundation_strings_test; under another name the
    // file written above would not be found.
    EXPECT_TRUE(own.mbLoadLanguage(nullptr, platform::FromUtf8(other).c_str(), false, L"GB"));
    EXPECT_EQ(Get(own, 1), L"Own name");
}

TEST_F(LoadLanguageTest, LowerCaseExtensionIsFound) {
    // The name on disk differs in case from the requested one throughout, so on a case-sensitive
    // file system an exact lookup would miss it.
    WriteLan("dodezezivivivev_gb.lan", L"\u00A7[TS] 30 [lower]\n");
    StrFile file;
    EXPECT_TRUE(file.mbLoadLanguage(L"DodeZeziVivivev", nullptr, true, L"GB"));
    EXPECT_EQ(Get(file, 30), L"lower");
}

TEST_F(LoadLanguageTest, TsTextsAreEnglishUntilTheGlobalFileIsLoaded) {
    const wchar_t* english = L"Main thread received quit message";
    // Has to come before LoadGlobalStrings, while the passed text is still the answer.
    EXPECT_EQ(GetTsText(30, english), english);
    WriteLan("DodeZeziVivivev_GB.Lan", L"\u00A7[TS] 30 [Quit message arrived]\n31 [%d of %s]\n");
    EXPECT_TRUE(LoadGlobalStrings(L"DodeZeziVivivev", L"GB"));
    EXPECT_EQ(std::wstring(GetTsText(30, english)), L"Quit message arrived");
    EXPECT_EQ(GetTsText(99, english), english);
    // A localised format whose conversions differ from the built-in text's is not used.
    EXPECT_EQ(FormatTsText(31, L"%s of %d", L"a", 2), L"a of 2");
    // The passed format takes a number and then a string, just as entry 31 does, so the localised
    // wording is used and "and" becomes "of".
    EXPECT_EQ(FormatTsText(31, L"%d and %s", 1, L"b"), L"1 of b");
}

TEST_F(LoadLanguageTest, TheUiLanguageIsUsedWhenNoneIsGiven) {
    lanfixture::SetString(HKEY_CURRENT_USER, L"Language", L"DE");
    WriteLan("DodeZeziVivivev_DE.Lan", L"\u00A7[TS] 30 [Deutsch]\n", Form::Ansi);
    EXPECT_TRUE(LoadGlobalStrings(L"DodeZeziVivivev", nullptr));
    // The passed text x would come back if the user's DE had not been used.
    EXPECT_EQ(std::wstring(GetTsText(30, L"x")), L"Deutsch");
}

}  // namespace
