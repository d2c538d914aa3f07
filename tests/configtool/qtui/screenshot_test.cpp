// The program's real window under Xvfb, captured with ImageMagick's import: found by its
// localised caption, with the password masked and the flag of the chosen language drawn.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <filesystem>

#include "configtool/dialogs/resources.h"
#include "configtool/qtui/qt_dialog_system.h"
#include "tests/configtool/config_fixture.h"
#include "tests/platform/service/run_command.h"

namespace {

using namespace configfixture;

bool Have(const char* tool) { return testsupport::RunCommand(std::string("command -v ") + tool).exitCode == 0; }

QRect Inner(const dlg::Rect& units) {
    const dlg::Rect px = dlg::QtDialogSystem::ToPixels(units);
    return QRect(px.left, px.top, px.width(), px.height()).adjusted(4, 4, -4, -4);
}

int DarkPixels(const QImage& image, const QRect& area) {
    int dark = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) dark += qGray(image.pixel(x, y)) < 100;
    return dark;
}

TEST(ScreenshotTest, TheWindowUnderXvfbShowsItsLocalisedCaptionTheMaskedPasswordAndTheFlag) {
    if (!Have("xvfb-run") || !Have("xauth") || !Have("xwininfo") || !Have("import"))
        GTEST_SKIP() << "xvfb-run, xauth, xwininfo or ImageMagick's import is missing: no screenshot taken";
    ConfigRoot config;
    PutComplete();
    PutText(L"User", L"WWWWWW");
    StorePrivateData(kSecretName, L"WWWWWW");
    lanfixture::Write(config.lan + "Postvane_DE.Lan",
                      L"\u00A7[Postvane] 0 [Einstellungen] 1000 [SQL-Server-Verbindung] 1003 [Benutzer:]\n"
                      L"1004 [Kennwort:] 1007 [Sekunden bis zur Bearbeitung der Mails] 1009 [Sprache]\n"
                      L"\u00A7[StrWnd] 2 [Abbrechen]\n");
    config.Offer("GB", L"English");
    config.Offer("DE", L"Deutsch");
    config.SetUiLanguage(L"DE");
    // The program looks for flags beside itself.
    const std::string program = POSTVANE_PATH;
    const std::string flag = std::filesystem::path(program).parent_path() / "DE.bmp";
    WriteBmp(flag, 25, 16, 255, 0, 255);
    lanfixture::SetString(HKEY_LOCAL_MACHINE, L"Location",
                          platform::FromUtf8(std::filesystem::path(program).parent_path().string()));

    const std::string shot = std::filesystem::absolute("postvane_window.png").string();
    std::filesystem::remove(shot);
    // Once a window of that name exists, give it a moment to be drawn and capture it.
    const std::string script =
        "QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 \"$0\" & pid=$!; ok=1; "
        "for i in $(seq 1 150); do "
        "  id=$(xwininfo -name Einstellungen 2>/dev/null | sed -n \"s/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p\"); "
        "  if [ -n \"$id\" ]; then sleep 1; import -window \"$id\" \"$1\"; ok=$?; "
        // It holds the SQL password: it writes no core file.
        "    grep -q \"^Max core file size  *0  *0 \" /proc/$pid/limits || ok=3; break; fi; "
        "  sleep 0.2; "
        "done; kill $pid; wait $pid; exit $ok";
    testsupport::CommandResult run = testsupport::RunCommand("timeout 90 xvfb-run -a -s '-screen 0 1024x768x24' sh -c '" +
                                                             script + "' '" + program + "' '" + shot + "'");
    std::filesystem::remove(flag);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::printf("screenshot: %s\n", shot.c_str());

    QImage image(QString::fromStdString(shot));
    ASSERT_FALSE(image.isNull());
    const dlg::Rect size = dlg::QtDialogSystem::ToPixels({0, 0, 252, 161});
    EXPECT_EQ(image.width(), size.width());
    EXPECT_EQ(image.height(), size.height());

    // The same text in the user and the password field: drawn as it is in one, masked in the
    // other, so the two fields differ while both show something.
    const QRect user = Inner({70, 20, 235, 34}), password = Inner({70, 40, 235, 54});
    EXPECT_GT(DarkPixels(image, user), 20);
    EXPECT_GT(DarkPixels(image, password), 10);
    bool same = true;
    for (int y = 0; y < user.height() && same; ++y)
        for (int x = 0; x < user.width() && same; ++x)
            same = image.pixel(user.left() + x, user.top() + y) == image.pixel(password.left() + x, password.top() + y);
    EXPECT_FALSE(same) << "the password is drawn like the user name";

    // The chosen language's flag in the closed picker.
    const QRect picker = Inner({172, 98, 245, 112});
    int flagPixels = 0;
    for (int y = picker.top(); y <= picker.bottom(); ++y)
        for (int x = picker.left(); x <= picker.right(); ++x) flagPixels += image.pixelColor(x, y) == QColor(255, 0, 255);
    EXPECT_GT(flagPixels, 100);
}

}  // namespace
