/*
 * Turns a help text into lines, measures them and works out where the bubble goes, then hands the
 * finished layout to the dialog system. The constructor does this in one pass and keeps nothing in
 * the object. The shadow pattern is computed separately, from a size alone.
 */
#include "configtool/dialogs/help_wnd.h"

#include <algorithm>

HelpWnd::HelpWnd(dlg::DialogSystem& system, dlg::DialogWindow& owner, const wchar_t* text, dlg::Point mouse) {
    system.ShowHelpBubble(owner, moLayout(system.Metrics(), text, mouse));
}

std::vector<CString> HelpWnd::mvSplitLines(const wchar_t* text) {
    std::vector<CString> lines;
    if (!text) return lines;
    const wchar_t* start = text;
    for (const wchar_t* p = text;; ++p) {
        const wchar_t c = *p;
        if (c != L'\0' && c != L'\n' && c != L'\r') continue;
        lines.emplace_back(start, static_cast<int>(p - start));
        if (c == L'\0') break;
        // The other half of a mixed pair is skipped, so "a\r\nb" gives "a" and "b", while "a\n\nb"
        // gives "a", "" and "b". Reading p[1] stays inside the text because c is not the
        // terminator here.
        const wchar_t pair = c == L'\n' ? L'\r' : L'\n';
        if (p[1] == pair) ++p;
        start = p + 1;
    }
    return lines;
}

dlg::HelpBubbleLayout HelpWnd::moLayout(dlg::HelpMetrics& metrics, const wchar_t* text, dlg::Point mouse) {
    dlg::HelpBubbleLayout layout;
    layout.shadow = kShadow;
    layout.marginX = kMarginX;
    layout.marginY = kMarginY;
    for (const CString& line : mvSplitLines(text)) layout.lines.emplace_back(line.GetString(), line.GetLength());

    layout.lineHeight = metrics.TextHeight(L"\u00C5j");
    const int textHeight = layout.lineHeight * static_cast<int>(layout.lines.size());
    int textWidth = 0;
    for (const std::wstring& line : layout.lines) {
        // The mark is left out of the measured width, but the stored line keeps it.
        const bool bold = !line.empty() && line[0] == kBoldMark;
        textWidth = std::max(textWidth, metrics.TextWidth(bold ? line.substr(1) : line, bold));
    }
    // Odd sizes, so that the shadow's dither pattern ends on the row it starts with.
    layout.width = textWidth + 2 * kMarginX;
    layout.height = textHeight + 2 * kMarginY;
    if (layout.width % 2 == 0) ++layout.width;
    if (layout.height % 2 == 0) ++layout.height;

    int x = std::max(mouse.x, 0), y = std::max(mouse.y, 0);
    // On a screen 1024 wide, a body of 201 at x = 900 would end at 1110, so x becomes 1024 - 201 -
    // 9 = 814.
    if (x + layout.width + kShadow > metrics.ScreenWidth()) x = metrics.ScreenWidth() - layout.width - kShadow;
    if (y + layout.height + kShadow > metrics.ScreenHeight()) y = metrics.ScreenHeight() - layout.height - kShadow;
    layout.window = {x, y, x + layout.width + kShadow, y + layout.height + kShadow};
    return layout;
}

std::vector<unsigned char> HelpWnd::moShadowPattern(int w, int h) {
    if (w <= 0 || h <= 0) return {};
    // Rows are padded to whole 16-bit words: 9 pixels take 2 bytes, 17 take 4.
    const size_t stride = 2 * ((static_cast<size_t>(w) + 15) / 16);
    std::vector<unsigned char> bits(stride * static_cast<size_t>(h));
    for (int row = 0; row < h; ++row)
        std::fill_n(bits.begin() + static_cast<std::ptrdiff_t>(stride * row), stride, row % 2 == 0 ? 0xAA : 0x55);
    return bits;
}
