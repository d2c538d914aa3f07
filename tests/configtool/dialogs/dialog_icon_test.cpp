// The dialog icon from the icon library in the install folder.
#include <gtest/gtest.h>

#include <cstring>

#include "configtool/dialogs/dialog_icon.h"
#include "configtool/dialogs/main_dlg.h"
#include "configtool/dialogs/resources.h"
#include "configtool/ui/memory_dialog_system.h"
#include "tests/configtool/config_fixture.h"

namespace {

void SetLocation(const std::wstring& folder) { lanfixture::SetString(HKEY_LOCAL_MACHINE, L"Location", folder); }

// Only an absolute, non-empty folder of permitted length gives a path, and a trailing slash is not
// doubled.
TEST(DialogIconTest, TheLibraryIsLookedForOnlyInAnAbsoluteInstallFolder) {
    const struct {
        std::optional<std::wstring> location;
        std::wstring path;
    } cases[] = {
        {std::nullopt, L""},
        {L"", L""},
        {L"relative/bin", L""},
        {L"/opt/product", L"/opt/product/Pictorin.so"},
        {L"/opt/product/", L"/opt/product/Pictorin.so"},
        {std::wstring(130, L'/'), L""},  // longer than the value's 129 characters
    };
    for (const auto& c : cases) {
        // A root for each case keeps the Location set by one case from reaching the next.
        testsupport::TempRoot root;
        if (c.location) SetLocation(*c.location);
        EXPECT_EQ(GetIconLibraryPath(), c.path) << (c.location ? platform::ToUtf8(*c.location) : "none");
    }
}

TEST(DialogIconTest, TheDialogGetsTheLibrarysInboxIconAsItsBigAndSmallIcon) {
    configfixture::ConfigRoot config;
    dlg::MemoryDialogSystem system;
    {
        // The first dialog lives only in this block; the second is made after Location is set and
        // has to find the library itself.
        CMainDlg dialog(system, config.binFolder());
        system.CreateModeless(MainDialogTemplate(), dialog);
        EXPECT_EQ(system.Last()->icon(true), nullptr);  // no Location yet: no library
    }
    SetLocation(platform::FromUtf8(PICTORIN_DIR));
    CMainDlg dialog(system, config.binFolder());
    system.CreateModeless(MainDialogTemplate(), dialog);
    const dlg::IconImage* big = system.Last()->icon(true);
    ASSERT_NE(big, nullptr);
    // One image serves both sizes, so the same pointer is expected.
    EXPECT_EQ(system.Last()->icon(false), big);
    // A PNG file starts with 8 signature bytes, 4 of chunk length and 4 of chunk type; the
    // big-endian width fills bytes 16 to 19, so byte 19 is its lowest.
    ASSERT_GT(big->size, 24u);
    EXPECT_EQ(std::memcmp(big->png, "\x89PNG\r\n\x1a\n", 8), 0);
    // Size code 3 is the 32-pixel image: the PNG header's width.
    EXPECT_EQ(big->png[19], 32);
    // The library can be found here, so null comes from the unknown name alone.
    EXPECT_EQ(LoadDialogIcon(L"NO_SUCH_ICON", 3), nullptr);
}

}  // namespace
