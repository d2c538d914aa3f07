// Dialog localisation from the global string file, the help lookup and the help bubble's
// layout, against the in-memory dialog layer.
#include <gtest/gtest.h>

#include "configtool/dialogs/help_wnd.h"
#include "configtool/dialogs/str_dlg.h"
#include "configtool/ui/memory_dialog_system.h"
#include "foundation/strings/ts_text.h"
#include "tests/configtool/config_fixture.h"

namespace {

using namespace dlg;

// The smallest dialog that uses CStrDlg: it hands initialisation and help requests on to the
// shared code and adds nothing of its own.
class Probe : public DialogHandler, public CStrDlg<Probe> {
public:
    explicit Probe(DialogSystem& system) : system_(system) {}
    // The qualified name is needed; an unqualified call would enter this override again without
    // end.
    bool OnInitDialog(DialogWindow& dialog) override { return CStrDlg<Probe>::OnInitDialog(dialog); }
    void OnHelp(DialogWindow& dialog, const HelpRequest& request) override { OnHelpRequest(system_, dialog, request); }

private:
    DialogSystem& system_;
};

// Each control stands for one rule of the localisation, so a new rule needs a control here, an
// entry in the string file of SetUp and a row in the expected table.
DialogTemplate ProbeTemplate() {
    return {7, L"Probe", 100, 50, L"MS Sans Serif", 8, true, true,
            {
                {10, kStaticClass, L"own section", 0, {}},
                {11, kStaticClass, L"shared section", 0, {}},
                {12, kStaticClass, L"in neither", 0, {}},
                {13, kEditClass, L"edit text", 0, {}},
                {14, kStaticClass, L"", 0, {}},
                {0, kStaticClass, L"id 0", 0, {}},
                {0xFFFF, kStaticClass, L"id FFFF", 0, {}},
                {-1, kStaticClass, L"id -1", 0, {}},
                {15, L"SysListView32", L"list", 0, {}},
                {16, kButtonClass, L"button", 0, {}},
            }};
}

class LocalisationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string file = config_.lan + "probe.Lan";
        // The entries with the text X belong to controls that must keep their own text, which
        // shows that they are skipped by rule and not for want of an entry. Entry 0 is the
        // caption, so a control with id 0 would turn into "Sonde" if it were not left out.
        lanfixture::Write(file,
                          L"\u00A7[Probe] 0 [Sonde] 10 [eigener Abschnitt] 13 [X] 14 [X] 65535 [X] 15 [X]\n"
                          L"\u00A7[StrWnd] 11 [gemeinsam] 10 [nicht dieser] 16 [Knopf] 12 (12)[Nowhere]\n"
                          L"\u00A7[Probe.Help] 10 [Hilfe zu 10]\n"
                          L"\u00A7[StrWnd.Help] 10 [nicht diese] 11 [\u00A4Fett\r\nnormal]\n");
        // A failed load ends SetUp with a fatal failure, and GoogleTest then skips the test body
        // instead of comparing against old strings.
        ASSERT_EQ(GlobalStrFile().miLoadFile(platform::FromUtf8(file).c_str()), 0);
    }
    configfixture::ConfigRoot config_;
    MemoryDialogSystem system_;
};

TEST_F(LocalisationTest, CaptionAndControlsComeFromTheirSectionElseStrWndAndSomeControlsKeepTheirTexts) {
    Probe probe(system_);
    ASSERT_NE(system_.CreateModeless(ProbeTemplate(), probe), nullptr);
    MemoryDialog& dialog = *system_.Last();
    EXPECT_EQ(dialog.Caption(), L"Sonde");
    // The name of the help section is already set once the dialog is initialised, before help is
    // asked for.
    EXPECT_EQ(probe.helpSection, CString(L"Probe.Help"));
    const struct {
        int id;
        const wchar_t* text;
    } expected[] = {
        {10, L"eigener Abschnitt"},  // its own section wins over StrWnd
        {11, L"gemeinsam"},          // the fallback
        {12, L"in neither"},         // an alias that leads nowhere
        {13, L"edit text"},          // edit boxes keep their contents
        {14, L""},                   // no template text
        {0, L"id 0"},
        {0xFFFF, L"id FFFF"},
        {-1, L"id -1"},
        {15, L"list"},
        {16, L"Knopf"},
    };
    for (const auto& e : expected) EXPECT_EQ(dialog.Find(e.id)->text, e.text) << e.id;
}

TEST_F(LocalisationTest, HelpComesFromTheHelpSectionElseStrWndHelpElseNothing) {
    Probe probe(system_);
    system_.CreateModeless(ProbeTemplate(), probe);
    MemoryDialog& dialog = *system_.Last();
    dialog.AskHelp(10, {40, 30});
    dialog.AskHelp(11, {40, 30});
    dialog.AskHelp(12, {40, 30});
    // Control 10 has a help text, so only the kind of the request can be why this one opens no
    // bubble.
    dialog.AskHelp(10, {40, 30}, /*menu item, not a window*/ 2);
    // Four requests give two bubbles: 12 has no entry in either help section, and the last request
    // is for a menu item.
    ASSERT_EQ(system_.bubbles.size(), 2u);
    EXPECT_EQ(system_.bubbles[0].lines, std::vector<std::wstring>{L"Hilfe zu 10"});
    // The bold mark stays in the split line; it is the layout that leaves it out when measuring.
    EXPECT_EQ(system_.bubbles[1].lines, (std::vector<std::wstring>{L"\u00A4Fett", L"normal"}));
    EXPECT_EQ(system_.bubbles[1].window.left, 40);
    EXPECT_EQ(system_.bubbles[1].window.top, 30);
}

// CR and LF next to each other form one break in either order, while two equal characters are two
// breaks with an empty line between. A break at the end yields a last empty line: "one" with two
// CR LF pairs gives three lines.
TEST(HelpWndTest, LinesSplitAtEachBreakWithPairsOfCrAndLfCountingOnce) {
    const struct {
        const wchar_t* text;
        std::vector<std::wstring> lines;
    } cases[] = {
        {L"one\r\ntwo", {L"one", L"two"}},
        {L"one\n\rtwo", {L"one", L"two"}},
        {L"one\n\ntwo", {L"one", L"", L"two"}},
        {L"one\r\rtwo", {L"one", L"", L"two"}},
        {L"one\rtwo\nthree", {L"one", L"two", L"three"}},
        {L"one\n", {L"one", L""}},
        {L"one\r\n\r\n", {L"one", L"", L""}},
        {L"", {L""}},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> lines;
        for (const CString& line : HelpWnd::mvSplitLines(c.text)) lines.emplace_back(line.GetString());
        EXPECT_EQ(lines, c.lines) << platform::ToUtf8(c.text);
    }
    // A null text has no lines, unlike the empty text, which has one empty line.
    EXPECT_TRUE(HelpWnd::mvSplitLines(nullptr).empty());
}

TEST(HelpWndTest, TheBubbleHasOddSizesFitsItsWidestLineAndStaysOnTheScreen) {
    MemoryDialogSystem::FixedMetrics metrics;  // 7 px a character, 8 in bold, lines 16 high, 1024 x 768
    // The window is the bubble plus 9 pixels of shadow: 100 + 41 + 9 = 150 and 50 + 27 + 9 = 86 in
    // the first case. Two lines need 2 x 16 + 10 = 42, made 43. At the far corner the window is
    // moved back whole, to 1024 - 50 = 974 and 768 - 36 = 732, and a mouse position off the top
    // left is raised to 0.
    const struct {
        const wchar_t* text;
        Point mouse;
        Rect window;
        int width, height;
    } cases[] = {
        // 3 x 7 + 20 = 41 wide; 16 + 10 = 26 high, made 27.
        {L"abc", {100, 50}, {100, 50, 150, 86}, 41, 27},
        // The bold line, measured without its mark: 4 x 8 + 20 = 52, made 53.
        {L"\u00A4abcd\nabc", {100, 50}, {100, 50, 162, 102}, 53, 43},
        // Near the right and bottom edges, bubble and shadow end at the edge.
        {L"abc", {1000, 760}, {974, 732, 1024, 768}, 41, 27},
        {L"abc", {-5, -7}, {0, 0, 50, 36}, 41, 27},
    };
    for (const auto& c : cases) {
        HelpBubbleLayout layout = HelpWnd::moLayout(metrics, c.text, c.mouse);
        EXPECT_EQ(layout.width, c.width) << platform::ToUtf8(c.text);
        EXPECT_EQ(layout.height, c.height) << platform::ToUtf8(c.text);
        EXPECT_EQ(layout.window.left, c.window.left);
        EXPECT_EQ(layout.window.top, c.window.top);
        EXPECT_EQ(layout.window.right, c.window.right);
        EXPECT_EQ(layout.window.bottom, c.window.bottom);
        EXPECT_EQ(layout.shadow, 9);
        EXPECT_EQ(layout.lineHeight, 16);
    }
}

// 0xAA and 0x55 are the same alternating bits shifted by one, so rows in turn make a chequered
// pattern. Rows fill whole 16-bit words: 9 pixels take 2 bytes and 17 take 4.
TEST(HelpWndTest, TheShadowPatternAlternatesRowsOfAaAnd55PaddedTo16Bits) {
    EXPECT_EQ(HelpWnd::moShadowPattern(9, 3), (std::vector<unsigned char>{0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA}));
    std::vector<unsigned char> wide = HelpWnd::moShadowPattern(17, 1);
    EXPECT_EQ(wide, (std::vector<unsigned char>{0xAA, 0xAA, 0xAA, 0xAA}));
}

}  // namespace
