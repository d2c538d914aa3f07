// The settings dialog against the in-memory dialog layer, in a machine root of its own: what
// OK, Cancel and a bad interval write, the language list and the password that could not be
// read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "configtool/dialogs/main_dlg.h"
#include "configtool/dialogs/resources.h"
#include "configtool/dialogs/run.h"
#include "configtool/ui/memory_dialog_system.h"
#include "platform/secrets/secret_files.h"
#include "tests/configtool/config_fixture.h"

namespace {

using namespace dlg;
using namespace configfixture;

// Gives each test its own machine root and in-memory dialog system, so stored settings and
// recorded dialogs never carry over between tests.
class MainDlgTest : public ::testing::Test {
protected:
    // Opens the dialog as Run does and returns it.
    MemoryDialog& Open() {
        // Kept in the fixture because the dialog system works with a reference to the handler,
        // which has to outlive this function.
        dialog_ = std::make_unique<CMainDlg>(system_, config_.binFolder());
        EXPECT_NE(system_.CreateModeless(MainDialogTemplate(), *dialog_), nullptr);
        // The first dialog stays the settings dialog even when a restart dialog is added after it.
        return *system_.dialogs.front();
    }

    ConfigRoot config_;
    MemoryDialogSystem system_;
    // Declared last and so destroyed first, while the system_ it was built on still exists.
    std::unique_ptr<CMainDlg> dialog_;
};

TEST_F(MainDlgTest, OkWritesTheSettingsWithThePasswordOnlyInTheStoreAndQuitsWithOne) {
    PutComplete();
    PutNumber(L"CheckVaultsInterval", 8);
    config_.SetUiLanguage(L"DE");
    // The script plays the user while Run is working, so the presses and checks in it happen
    // before Run returns.
    system_.script = {[](MemoryDialogSystem& s) {
        MemoryDialog& d = *s.dialogs.front();
        EXPECT_EQ(d.Find(IDC_USER)->text, L"mailer");
        EXPECT_EQ(d.Find(IDC_PASSWORD)->text, L"hunter2");
        EXPECT_EQ(d.Find(IDC_POLLINTERVAL)->text, L"30");
        d.Type(IDC_USER, L"postmaster");
        d.Type(IDC_PASSWORD, L"correct horse");
        d.Type(IDC_POLLINTERVAL, L"120");
        d.Press(IDOK);
    }};
    EXPECT_EQ(::Run(system_, config_.binFolder()), 1);

    EXPECT_EQ(MailText(L"User"), L"postmaster");
    // The registry value holds only the name of the secret. The new password goes into the store
    // under that same name.
    EXPECT_EQ(MailText(L"Password"), kSecretName);
    EXPECT_EQ(Secret(kSecretName), L"correct horse");
    EXPECT_EQ(MailNumber(L"PollInterval"), 120u);
    // This value and the next two were 20, 3 and 8 before; a save has to carry them over
    // unchanged.
    EXPECT_EQ(MailNumber(L"AllowedNotificationsTime"), 20u);
    EXPECT_EQ(MailNumber(L"EventPollInterval"), 3u);
    EXPECT_EQ(MailNumber(L"CheckVaultsInterval"), 8u);
    EXPECT_EQ(MailText(L"Language"), L"DE");
    EXPECT_EQ(MailText(L"Server"), L"db.example,3306");
    // Strings carry their terminator.
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"User")->size(), (10u + 1) * 2);
    // Values puts the type and a colon before the bytes. For a string that is "1:", two bytes or
    // one UTF-16 unit, so the text behind it is still decoded in step.
    for (const auto& [name, value] : Values(HKEY_LOCAL_MACHINE, kMailServiceKeyPath))
        EXPECT_EQ(platform::RegStringText(value.data(), value.size()).find(L"horse"), std::wstring::npos) << name;
    // The language did not change, so no restart dialog was made.
    EXPECT_EQ(system_.dialogs.size(), 1u);
    EXPECT_TRUE(system_.dialogs.front()->ended());
}

// The snapshot covers the service's values, the user's values and the secret, so a write to any of
// them would show, although two fields were edited.
TEST_F(MainDlgTest, CancelWritesNothingAndQuitsWithTwo) {
    PutComplete();
    const Snapshot before = Take();
    system_.script = {[](MemoryDialogSystem& s) {
        MemoryDialog& d = *s.dialogs.front();
        d.Type(IDC_USER, L"someone");
        d.Type(IDC_PASSWORD, L"other");
        d.Press(IDCANCEL);
    }};
    EXPECT_EQ(::Run(system_, config_.binFolder()), 2);
    EXPECT_TRUE(Take() == before);
    // No offer files were written into this root, so the language list is empty.
    EXPECT_EQ(system_.dialogs.front()->ComboCount(IDC_LANGUAGE), 0);
}

// Zero is kept apart from the 1 of OK and the 2 of Cancel.
TEST_F(MainDlgTest, RunEndsWithZeroWhenTheDialogCannotBeMade) {
    system_.failCreate = true;
    EXPECT_EQ(::Run(system_, config_.binFolder()), 0);
}

// A case without a saved number is a refusal. Both ends, 1 and 3600, are accepted, and 99999999999
// does not even fit into 32 bits.
TEST_F(MainDlgTest, AnIntervalOutsideOneTo3600OrNotANumberKeepsTheDialogOpenAndSavesNothing) {
    const struct {
        const wchar_t* typed;
        std::optional<DWORD> saved;
    } cases[] = {{L"0", {}}, {L"-5", {}}, {L"", {}}, {L"abc", {}}, {L"5000", {}}, {L"99999999999", {}},
                 {L"3600", 3600}, {L"7", 7}, {L"1", 1}};
    for (const auto& c : cases) {
        // Accepted cases write to the registry, so each case starts from a fresh root with the
        // complete settings. The local dialog system likewise starts with no beeps and no quit.
        ConfigRoot config;
        PutComplete();
        const Snapshot before = Take();
        MemoryDialogSystem system;
        CMainDlg handler(system, config.binFolder());
        system.CreateModeless(MainDialogTemplate(), handler);
        MemoryDialog& d = *system.Last();
        d.Type(IDC_POLLINTERVAL, c.typed);
        d.Press(IDOK);
        const std::string label = platform::ToUtf8(c.typed);
        if (c.saved) {
            EXPECT_TRUE(d.ended()) << label;
            EXPECT_EQ(system.quitCode(), 1) << label;
            // Both sides are optional values, so a missing or malformed number fails here too.
            EXPECT_EQ(MailNumber(L"PollInterval"), c.saved) << label;
        } else {
            EXPECT_FALSE(d.ended()) << label;
            EXPECT_FALSE(system.quitPosted()) << label;
            // A refusal shows as one beep and the focus on the interval field; no message box is
            // checked for.
            EXPECT_EQ(d.beeps(), 1) << label;
            EXPECT_EQ(d.focus(), IDC_POLLINTERVAL) << label;
            EXPECT_TRUE(Take() == before) << label;
        }
    }
}

TEST_F(MainDlgTest, TheSpinOffersOneTo3600FromTheStoredInterval) {
    PutComplete();
    MemoryDialog& d = Open();
    const MemoryDialog::Control& spin = *d.Find(IDC_POLLSPIN);
    EXPECT_EQ(spin.buddy, IDC_POLLINTERVAL);
    EXPECT_EQ(spin.low, 1);
    EXPECT_EQ(spin.high, 3600);
    // The 30 is the interval that PutComplete stores.
    EXPECT_EQ(spin.position, 30);
    EXPECT_EQ(spin.accelerations, (std::vector<std::pair<int, int>>{{0, 1}, {2, 10}, {3, 15}, {4, 50}}));
    EXPECT_TRUE(d.centred());
}

// Eight offer files are written and four are accepted. Each of the others breaks one rule, so a
// failure points to the rule concerned.
TEST_F(MainDlgTest, TheLanguageListTakesSoundOfferFilesInReverseOrderWithTheirFlags) {
    config_.Offer("GB", L"English");
    config_.Offer("DE", L"Deutsch");
    config_.Offer("ABCDEFG", L"Seven");                  // the longest code that fits
    config_.Offer("ABCDEFGH", L"Eight");                 // longer: skipped, never cut
    lanfixture::Write(config_.lan + "settings_fr.LAN", L"\u00A7[LangName] 0 [Fran\u00E7ais]\n");  // any case
    lanfixture::Write(config_.lan + "Settings_IT.lan", L"\u00A7[Other] 0 [Italiano]\n");        // no name
    lanfixture::Write(config_.lan + "Settings_ES.lan", L"\u00A7[LangName] 0 [Espa");            // broken
    lanfixture::Write(config_.lan + "Settings_a b.lan", L"\u00A7[LangName] 0 [Blank]\n");       // no code
    WriteBmp(config_.bin + "/GB.bmp", 25, 16, 0, 0, 200);
    // The file exists under the right name but is no bitmap, so DE must fall back to the default
    // flag just as the languages without a file do.
    std::ofstream(config_.bin + "/DE.bmp") << "not a bitmap";
    MemoryDialog& d = Open();

    std::vector<std::wstring> codes;
    for (const LanguageEntry& e : dialog_->languages) codes.emplace_back(e.code.GetString());
    // The codes are compared as a sorted copy, which leaves the order in which the files were
    // found out of the test. Capitals sort before small letters, so "fr" comes last.
    std::vector<std::wstring> sorted = codes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::wstring>{L"ABCDEFG", L"DE", L"GB", L"fr"}));
    ASSERT_EQ(d.ComboCount(IDC_LANGUAGE), 4);
    auto* images = dynamic_cast<MemoryImageList*>(d.Find(IDC_LANGUAGE)->images.get());
    ASSERT_NE(images, nullptr);
    for (int i = 0; i < 4; ++i) {
        // The list shows the entries backwards: item 0 is entry 3 and item 3 is entry 0.
        const LanguageEntry& entry = dialog_->languages[static_cast<size_t>(3 - i)];
        EXPECT_EQ(d.ComboItemData(IDC_LANGUAGE, i), entry.code.GetString());
        EXPECT_EQ(d.ComboItemText(IDC_LANGUAGE, i), entry.displayName.GetString());
        // The item holds only an index; the in-memory image list tells which file that image came
        // from, with an empty name for the default flag.
        const int image = d.Find(IDC_LANGUAGE)->items[static_cast<size_t>(i)].image;
        // Only GB has a sound flag file; the others show the default flag.
        EXPECT_EQ(images->sources[static_cast<size_t>(image)],
                  entry.code == L"GB" ? config_.binFolder() + L"/GB.bmp" : L"");
    }
    // No user-interface language is set, so GB is picked.
    EXPECT_EQ(d.ComboItemData(IDC_LANGUAGE, d.ComboSelection(IDC_LANGUAGE)), L"GB");
}

// The display names are equal, so the selection has to go by the code in the item data. The stored
// "bb" also has to match "BB" regardless of case.
TEST_F(MainDlgTest, OfTwoLanguagesWithOneNameTheCurrentOneIsPicked) {
    config_.Offer("AA", L"Same");
    config_.Offer("BB", L"Same");
    config_.SetUiLanguage(L"bb");
    MemoryDialog& d = Open();
    ASSERT_EQ(d.ComboCount(IDC_LANGUAGE), 2);
    EXPECT_EQ(d.ComboItemData(IDC_LANGUAGE, d.ComboSelection(IDC_LANGUAGE)), L"BB");
}

TEST_F(MainDlgTest, ANewLanguageIsSavedSetForTheUserAndRestartsTheService) {
    PutComplete();  // the service speaks DE
    config_.Offer("DE", L"Deutsch");
    config_.Offer("FR", L"Fran\u00E7ais");
    config_.SetUiLanguage(L"DE");
    MemoryDialog& d = Open();
    // Looked up by its name, because the position depends on the order of the entries.
    const int fr = d.ComboFindExact(IDC_LANGUAGE, L"Fran\u00E7ais");
    d.Pick(IDC_LANGUAGE, fr);
    d.Press(IDOK);
    EXPECT_EQ(MailText(L"Language"), L"FR");
    DWORD type = 0;
    // The raw bytes and the type are compared, so a value with the right text but another type or
    // no terminator would fail.
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, kProductKeyPath, L"Language", &type), platform::RegStringBytes(L"FR"));
    EXPECT_EQ(type, REG_SZ);
    // The restart dialog ran; with no such service here its stop was refused and it ended at once.
    ASSERT_EQ(system_.dialogs.size(), 2u);
    EXPECT_EQ(system_.dialogs[1]->Template().id, IDD_RESTARTSERVICE);
    EXPECT_TRUE(system_.dialogs[1]->ended());
    EXPECT_TRUE(system_.messageBoxes.empty());
    // The refused stop of the service does not change the result: the settings are saved and OK
    // still quits with 1.
    EXPECT_EQ(system_.quitCode(), 1);
}

TEST_F(MainDlgTest, OkWithoutChangesRestartsTheServiceWhenTheUserLanguageDiffersFromTheServices) {
    PutComplete();  // the service speaks DE, the user interface GB (none set), no offer files
    MemoryDialog& d = Open();
    EXPECT_EQ(d.ComboCount(IDC_LANGUAGE), 0);
    d.Press(IDOK);
    // With nothing to pick from, the user interface language GB is saved in both places. It
    // differs from the service's DE, which is what brings up the second dialog.
    EXPECT_EQ(MailText(L"Language"), L"GB");
    EXPECT_EQ(Text(HKEY_CURRENT_USER, kProductKeyPath, L"Language"), L"GB");
    EXPECT_EQ(system_.dialogs.size(), 2u);
}

TEST_F(MainDlgTest, AStoredPasswordOrServerThatCannotBeReadIsLeftAsStored) {
    PutComplete();
    // A damaged secret and a server name longer than the reader takes.
    std::string folder;
    ASSERT_EQ(platform::secrets::OpenSecretsFolder(&folder), 0);
    // The secret's file is overwritten in place, so the stored name still leads to a file, but one
    // that cannot be read as a secret.
    std::ofstream(folder + "/" + platform::secrets::SecretFileName(kSecretName), std::ios::trunc) << "damaged";
    const std::wstring longServer(300, L's');
    PutText(L"Server", longServer);
    // Taken before the dialog opens and compared after OK, to show that the file itself was not
    // rewritten.
    const std::optional<std::string> secretBytes = [&]() -> std::optional<std::string> {
        std::ifstream in(folder + "/" + platform::secrets::SecretFileName(kSecretName), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    MemoryDialog& d = Open();
    // The unreadable password is shown as an empty field, and OK must not take that for a new,
    // empty password.
    EXPECT_EQ(d.Find(IDC_PASSWORD)->text, L"");
    d.Type(IDC_USER, L"postmaster");
    d.Press(IDOK);
    ASSERT_TRUE(d.ended());
    // The changed user name proves that the save did run, so the password and server below were
    // kept by it and not merely never reached.
    EXPECT_EQ(MailText(L"User"), L"postmaster");
    EXPECT_EQ(MailText(L"Password"), kSecretName);
    EXPECT_EQ(MailText(L"Server"), longServer);
    std::ifstream in(folder + "/" + platform::secrets::SecretFileName(kSecretName), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *secretBytes);
}

TEST_F(MainDlgTest, ANewPasswordReplacesOneThatCouldNotBeRead) {
    PutComplete();
    // The name has a valid form and only lacks a secret, so the store can create one under it.
    PutText(L"Password", L"0e0e0e0e-0000-4000-8000-000000000001");  // names no secret
    MemoryDialog& d = Open();
    d.Type(IDC_PASSWORD, L"fresh");
    d.Press(IDOK);
    // The password lands under the name already stored; no new name is made up.
    EXPECT_EQ(Secret(L"0e0e0e0e-0000-4000-8000-000000000001"), L"fresh");
}

TEST_F(MainDlgTest, AFailedSaveSaysSoKeepsTheDialogOpenAndChangesNothing) {
    PutComplete();
    PutText(L"Password", L"../outside");  // a secret name the store refuses
    // Secret turns a refused read into an empty result, so this name can be part of a snapshot.
    const Snapshot before = Take();
    MemoryDialog& d = Open();
    d.Type(IDC_PASSWORD, L"typed");
    d.Type(IDC_USER, L"changed");
    d.Press(IDOK);
    EXPECT_FALSE(d.ended());
    EXPECT_FALSE(system_.quitPosted());
    ASSERT_EQ(system_.messageBoxes.size(), 1u);
    EXPECT_EQ(system_.messageBoxes[0].text, L"Failed to save settings!");
    EXPECT_EQ(system_.messageBoxes[0].caption, L"");
    // The user name was changed too, so equality shows that the failing password leaves no
    // half-saved settings behind.
    EXPECT_TRUE(Take() == before);
    // The service speaks DE and the user interface GB, so a successful OK would have opened the
    // restart dialog; a failed save must stop before that.
    EXPECT_EQ(system_.dialogs.size(), 1u);
}

}  // namespace
