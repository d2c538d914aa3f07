/*
 * Tests where SettingsLight finds its folders and its language, using registry values written
 * under a temporary root. Numbered location kinds are asked for while machine values are added,
 * changed or emptied, which shows the fallback order and which answers an object remembers. The
 * language tests also read the registry back, because asking for the language can write values.
 * Several tests build on the state left by their earlier steps, so the order of the steps matters.
 */
#include "foundation/paths/settings_light.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/environment.h"
#include "platform/core/utf16.h"
#include "tests/foundation/strings/lan_fixture.h"
#include "tests/support/temp_root.h"

namespace {

// The user's language is stored below this key, in the value named "0".
constexpr const wchar_t* kSettingsKey =
    L"Software\\Veltrano\\Applications\\Stacklyn Enterprise\\Vaults\\_-Global\\Settings";

std::wstring S(const CString& s) { return s.GetString(); }
std::wstring W(const std::string& s) { return platform::FromUtf8(s); }

void SetMachine(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    lanfixture::SetString(HKEY_LOCAL_MACHINE, name, value, type);
}

std::wstring ReadString(HKEY root, const wchar_t* subkey, const wchar_t* name) {
    // The buffer holds 512 bytes, or 256 UTF-16 units, and size goes in as its capacity and comes
    // back as the length read. Failure gives a marker text, so that a missing value cannot be
    // confused with an empty one.
    BYTE data[512] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    if (SHGetValueW(root, subkey, name, &type, data, &size) != ERROR_SUCCESS) return L"<missing>";
    return platform::RegStringText(data, size);
}

class SettingsLightTest : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

TEST_F(SettingsLightTest, StringFileFolderAndItsFallbacks) {
    SettingsLight none;
    // With no value set, the base is empty and only the fixed tail remains.
    EXPECT_EQ(S(none.moGetLocation(4)), L"LanFiles/");  // relative, as the fallbacks join

    SetMachine(L"SharedLocation", L"/opt/shared");
    SettingsLight shared;
    EXPECT_EQ(S(shared.moGetLocation(4)), L"/opt/shared/LanFiles/");
    EXPECT_EQ(S(shared.moGetLocation(6)), L"/opt/shared/FileFormats/InsoBin/");
    // Kind 12 is the parent of the string file folder: "/opt/shared/LanFiles/" gives
    // "/opt/shared/", and below "/srv/lan/files/" gives "/srv/lan/".
    EXPECT_EQ(S(shared.moGetLocation(12)), L"/opt/shared/");

    SetEnvironmentVariableW(L"TESMIRA_LAN_TEST", L"/srv/lan");
    // The expandable type is needed here, as the value contains an environment variable.
    // LanFileDir wins over SharedLocation, which is still set.
    SetMachine(L"LanFileDir", L"%TESMIRA_LAN_TEST%/files", REG_EXPAND_SZ);
    SettingsLight expanded;
    EXPECT_EQ(S(expanded.moGetLocation(4)), L"/srv/lan/files/");
    EXPECT_EQ(S(expanded.moGetLocation(12)), L"/srv/lan/");
    SetMachine(L"LanFileDir", L"");  // an empty value counts as missing
    // The same object now gives another answer, so kind 4 is looked up again on each call, unlike
    // the kinds that are cached.
    EXPECT_EQ(S(expanded.moGetLocation(4)), L"/opt/shared/LanFiles/");
}

TEST_F(SettingsLightTest, InstallFolderKindsAndTheirDefaults) {
    SetMachine(L"Location", L"/opt/veltrano");
    SettingsLight s;
    for (int kind : {0, 2, 5, 7, 16}) EXPECT_EQ(S(s.moGetLocation(kind)), L"/opt/veltrano/") << kind;
    EXPECT_EQ(S(s.moGetLocation(10)), L"/opt/veltrano/Default Data/");
    EXPECT_EQ(S(s.moGetLocation(11)), L"/opt/veltrano/Default Cards/");
    EXPECT_EQ(S(s.moGetLocation(13)), L"/opt/veltrano/Default Configurations/");
    EXPECT_EQ(S(s.moGetLocation(14)), L"/opt/veltrano/Default Configurations/VaultConfigurations.ini");
    // An explicit configuration folder replaces the default below the install folder, and only the
    // file name is added to it.
    SetMachine(L"DefConfigDir", L"/etc/vault/");
    EXPECT_EQ(S(s.moGetLocation(14)), L"/etc/vault/VaultConfigurations.ini");
    // Kinds without a location, below or above the range included, give an empty text rather than
    // an error.
    EXPECT_EQ(S(s.moGetLocation(1)), L"");
    EXPECT_EQ(S(s.moGetLocation(17)), L"");
    EXPECT_EQ(S(s.moGetLocation(-1)), L"");
    std::wstring pattern = S(s.moGetLocation(15));
    // Only the tail from the first "/%s" is compared, so the folder in front may vary. If that
    // text were missing, find would return npos and substr would throw, failing the test.
    EXPECT_EQ(pattern.substr(pattern.find(L"/%s")), L"/%s/%s/Lumenvault/%s/%s");
}

TEST_F(SettingsLightTest, CachedKindsAreReadOncePerObject) {
    SettingsLight s;
    // An empty answer is not cached, so a value added later is still picked up. Once "/first/" is
    // found, the object keeps it, and only a new object sees "/second/".
    EXPECT_EQ(S(s.moGetLocation(0)), L"");  // not found: tried again next time
    SetMachine(L"Location", L"/first");
    EXPECT_EQ(S(s.moGetLocation(0)), L"/first/");
    SetMachine(L"Location", L"/second");
    EXPECT_EQ(S(s.moGetLocation(0)), L"/first/");
    SettingsLight fresh;
    EXPECT_EQ(S(fresh.moGetLocation(0)), L"/second/");
}

TEST_F(SettingsLightTest, UserDataFolderIsMadeOnceAndCached) {
    SettingsLight s;
    std::wstring folder = S(s.moGetLocation(3));
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.ends_with(L"/VELTRANO/VELTRANO VLT/")) << platform::ToUtf8(folder);
    std::string narrow = platform::ToUtf8(folder);
    // A find limited to position 0 tests for a prefix: the folder has to lie inside the temporary
    // root.
    EXPECT_EQ(narrow.rfind(root_.path(), 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(narrow));
    // Removing the folder separates the cached text from the work on disk. The old object returns
    // the path without making the folder again, while a new one makes it.
    std::filesystem::remove(narrow);
    EXPECT_EQ(S(s.moGetLocation(3)), folder);  // cached: nothing is asked or made again
    EXPECT_FALSE(std::filesystem::exists(narrow));
    SettingsLight again;
    EXPECT_EQ(S(again.moGetLocation(3)), folder);
    EXPECT_TRUE(std::filesystem::is_directory(narrow));
}

// The blocks share one registry, so each starts from what the previous one left behind. A new
// SettingsLight in each block keeps earlier answers out of the result.
TEST_F(SettingsLightTest, LanguageFromTheUserSettingsOrTheMachineDefault) {
    {
        SettingsLight s;
        EXPECT_EQ(S(s.moGetLanguage()), L"GB");  // nothing anywhere: nothing written
        EXPECT_EQ(ReadString(HKEY_CURRENT_USER, lanfixture::kProductKey, L"Language"), L"<missing>");
    }
    SetMachine(L"DefaultLanguage", L"FR");
    {
        SettingsLight s;
        EXPECT_EQ(S(s.moGetLanguage()), L"FR");
        // The machine default is copied to both user places, so the next lookup can find it in the
        // user settings.
        EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kSettingsKey, L"0"), L"FR");
        EXPECT_EQ(ReadString(HKEY_CURRENT_USER, lanfixture::kProductKey, L"Language"), L"FR");
    }
    {
        std::string bytes = platform::RegStringBytes(L"S");
        SHSetValueW(HKEY_CURRENT_USER, kSettingsKey, L"0", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
        SettingsLight s;
        EXPECT_EQ(S(s.moGetLanguage()), L"GB");  // "S" is the standard language, written back as its code
        EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kSettingsKey, L"0"), L"GB");
        // The machine default was FR until now, so normalising "S" rewrites that value as well as
        // the user's.
        EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, lanfixture::kProductKey, L"DefaultLanguage"), L"GB");
        EXPECT_EQ(S(s.moGetLanguage()), L"GB");
    }
    {
        std::string bytes = platform::RegStringBytes(L"../x");
        SHSetValueW(HKEY_CURRENT_USER, kSettingsKey, L"0", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
        SettingsLight s;
        // The language becomes a folder name below LangDir, as the help file test shows, so a text
        // with path parts in it is not taken over and the answer is GB.
        EXPECT_EQ(S(s.moGetLanguage()), L"GB");
    }
}

// The order is the current language, then GB, then the first path again when neither file exists.
// One object gives three different answers, so the disk is consulted on each call.
TEST_F(SettingsLightTest, HelpFileFallsBackToTheEnglishOne) {
    const std::string lang = root_.path() + "/Lang";
    SetMachine(L"LangDir", W(lang));
    SetMachine(L"DefaultLanguage", L"DE");
    std::filesystem::create_directories(lang + "/GB");
    std::filesystem::create_directories(lang + "/DE");
    SettingsLight s;
    EXPECT_EQ(S(s.moGetLocation(8)), W(lang + "/DE/"));
    EXPECT_EQ(S(s.moGetLocation(9)), W(lang + "/DE/Foldersight.chm"));  // neither exists: the first path
    std::ofstream(lang + "/GB/Foldersight.chm") << "x";
    EXPECT_EQ(S(s.moGetLocation(9)), W(lang + "/GB/Foldersight.chm"));
    std::ofstream(lang + "/DE/Foldersight.chm") << "x";
    EXPECT_EQ(S(s.moGetLocation(9)), W(lang + "/DE/Foldersight.chm"));
}

}  // namespace
