#pragma once
// The context-help bubble: a help text split into lines, drawn in Arial 16 (a line that starts
// with U+00A4 in bold, without that character) inside a frame with a 9-pixel dithered shadow at
// its right and bottom, placed at the mouse and kept on the screen. Making a HelpWnd lays the
// bubble out and has the dialog system show it; the bubble then lives on its own until the
// first key press, mouse click or loss of focus.
#include <vector>

#include "configtool/ui/dialog_ui.h"
#include "platform/atl/cstring.h"

class HelpWnd {
public:
    static constexpr int kShadow = 9;
    static constexpr int kMarginX = 10;
    static constexpr int kMarginY = 5;
    static constexpr wchar_t kBoldMark = L'\u00A4';

    HelpWnd(dlg::DialogSystem& system, dlg::DialogWindow& owner, const wchar_t* text, dlg::Point mouse);

    // The lines of `text`: a line ends at LF, CR or the end; CR LF and LF CR count as one break,
    // any other pair as two. Null gives no lines; a text that ends in a break ends with an empty
    // line.
    static std::vector<CString> mvSplitLines(const wchar_t* text);

    // The bubble's geometry for `text` at `mouse` with the given metrics: body width and height
    // made odd, and the window moved so that body and shadow end at the screen's right and
    // bottom edges at the latest, with a negative mouse position counting as 0.
    static dlg::HelpBubbleLayout moLayout(dlg::HelpMetrics& metrics, const wchar_t* text, dlg::Point mouse);

    // The 1-bit shadow pattern of a w x h strip: rows of 2 x ceil(w / 16) bytes alternating
    // 0xAA and 0x55, starting with 0xAA.
    static std::vector<unsigned char> moShadowPattern(int w, int h);
};
