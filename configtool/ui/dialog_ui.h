#pragma once
// The dialog layer the configuration tool's dialogs are written against: dialogs made from a
// template of controls addressed by id, their texts, focus, beep, message box, timers, end,
// help requests with the mouse position, icons, and the image list of an extended combo box.
// Two implementations stand behind it: the Qt Widgets one of the program (QtDialogSystem) and
// an in-memory one for tests (MemoryDialogSystem).
//
// Everything runs on the one user-interface thread. A dialog's handler is called from inside
// the layer (creation, commands, timers, help requests) and may call back into the dialog,
// end it, or run a modal dialog of its own from there.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/wintypes.h"

namespace dlg {

struct Point {
    int x = 0;
    int y = 0;
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Control classes, by their window class names.
inline constexpr wchar_t kButtonClass[] = L"Button";
inline constexpr wchar_t kStaticClass[] = L"Static";
inline constexpr wchar_t kEditClass[] = L"Edit";
inline constexpr wchar_t kUpDownClass[] = L"msctls_updown32";
inline constexpr wchar_t kComboBoxExClass[] = L"ComboBoxEx32";

// Control styles the layer honours.
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
inline constexpr DWORD BS_GROUPBOX = 0x0007;
inline constexpr DWORD SS_RIGHT = 0x0002;
inline constexpr DWORD SS_CENTER = 0x0001;
inline constexpr DWORD SS_CENTERIMAGE = 0x0200;
inline constexpr DWORD ES_PASSWORD = 0x0020;
inline constexpr DWORD ES_NUMBER = 0x2000;

struct ControlTemplate {
    int id;
    std::wstring className;
    std::wstring text;
    DWORD style;
    Rect box;  // in dialog units
};

struct DialogTemplate {
    int id;
    std::wstring caption;
    int width;   // dialog units
    int height;
    std::wstring font;
    int pointSize;
    bool captionBar;        // false: a popup frame without title bar
    bool contextHelpButton;
    std::vector<ControlTemplate> controls;
};

// WM_HELP's information: a request about a window (the only kind a dialog answers) names the
// control and where the mouse was, in screen coordinates.
inline constexpr int HELPINFO_WINDOW = 1;
struct HelpRequest {
    int contextType = HELPINFO_WINDOW;
    int ctrlId = 0;
    Point mouse;
};

// A picture: a flag bitmap or the default flag. Made by the dialog system.
class Bitmap {
public:
    virtual ~Bitmap() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
};
using BitmapPtr = std::shared_ptr<Bitmap>;

// The pictures of an extended combo box, by index in the order they were added.
class ImageList {
public:
    virtual ~ImageList() = default;
    // Adds `image` with `mask` (set bits are transparent); the new index, or -1.
    virtual int AddMasked(const Bitmap& image, const Bitmap& mask) = 0;
    virtual int count() const = 0;
};

// An icon as the icon library hands it out (see suite/pictorin): a PNG image.
struct IconImage {
    const unsigned char* png;
    unsigned int size;
};

// One child window of a dialog, as window enumeration sees it.
struct ChildWindow {
    std::wstring className;
    std::wstring text;
    int id;
};

class DialogWindow;

// Work done while the message loop has nothing else to do.
class IdleHandler {
public:
    virtual ~IdleHandler() = default;
    // True when it wants to run again before the next message.
    virtual bool OnIdle() = 0;
};

// What a dialog does with the messages it receives.
class DialogHandler {
public:
    virtual ~DialogHandler() = default;
    // WM_INITDIALOG, once the controls exist and before the dialog is shown.
    virtual bool OnInitDialog(DialogWindow& dialog) = 0;
    // WM_COMMAND of a button; IDOK also for Enter, IDCANCEL also for Escape and the close box.
    virtual void OnCommand(DialogWindow& /*dialog*/, int /*id*/) {}
    // WM_HELP (the context-help button, then a click on a control, or F1).
    virtual void OnHelp(DialogWindow& /*dialog*/, const HelpRequest& /*request*/) {}
    // WM_TIMER.
    virtual void OnTimer(DialogWindow& /*dialog*/, int /*timerId*/) {}
};

// The bubble's finished layout, as the help bubble computed it; the system draws it.
struct HelpBubbleLayout {
    std::vector<std::wstring> lines;  // a line that starts with U+00A4 is drawn bold, without it
    Rect window;                      // screen coordinates, shadow included
    int width = 0;                    // the body, without the shadow
    int height = 0;
    int shadow = 0;
    int lineHeight = 0;
    int marginX = 0;
    int marginY = 0;
};

class DialogWindow {
public:
    virtual ~DialogWindow() = default;

    virtual std::wstring Caption() const = 0;
    virtual void SetCaption(const std::wstring& text) = 0;

    // Every descendant window, in creation order; SetChildText addresses one by its index.
    virtual std::vector<ChildWindow> Children() const = 0;
    virtual void SetChildText(size_t index, const std::wstring& text) = 0;

    // The control's text; false when there is no such control.
    virtual bool GetItemText(int id, std::wstring& text) const = 0;
    virtual void SetItemText(int id, const std::wstring& text) = 0;
    virtual void SetFocus(int id) = 0;
    virtual void Beep() = 0;
    // A message box with an OK button, owned by this dialog; returns when it is closed.
    virtual void MessageBox(const std::wstring& text, const std::wstring& caption) = 0;
    virtual void Center() = 0;
    virtual void SetIcon(bool big, const IconImage* icon) = 0;

    // The up-down control `id`: its buddy, range, position and acceleration steps (seconds held,
    // step).
    virtual void SetUpDown(int id, int buddyId, int low, int high, int position,
                           const std::vector<std::pair<int, int>>& accelerations) = 0;

    // The extended combo box `id`.
    virtual void ComboSetImageList(int id, std::shared_ptr<ImageList> images) = 0;
    virtual void ComboReset(int id) = 0;
    virtual void ComboInsert(int id, int index, const std::wstring& text, int image, int selectedImage,
                             const std::wstring& data) = 0;
    virtual int ComboCount(int id) const = 0;
    virtual int ComboSelection(int id) const = 0;  // -1: none
    virtual void ComboSelect(int id, int index) = 0;
    virtual int ComboFindExact(int id, const std::wstring& text) const = 0;  // -1: none
    virtual std::wstring ComboItemText(int id, int index) const = 0;
    virtual std::wstring ComboItemData(int id, int index) const = 0;

    virtual void SetTimer(int timerId, int periodMs) = 0;
    virtual void KillTimer(int timerId) = 0;

    // Ends the dialog: a modal one returns `result` from RunModal; a modeless one is destroyed.
    // The handler gets no further calls.
    virtual void End(int result) = 0;
};

// Text measurement and the screen, for the help bubble.
class HelpMetrics {
public:
    virtual ~HelpMetrics() = default;
    // Height of `text` in the bubble's normal font.
    virtual int TextHeight(const std::wstring& text) = 0;
    // Width of `text` in the bubble's normal or bold font.
    virtual int TextWidth(const std::wstring& text, bool bold) = 0;
    virtual int ScreenWidth() = 0;
    virtual int ScreenHeight() = 0;
};

class DialogSystem {
public:
    virtual ~DialogSystem() = default;

    // A modeless dialog without owner; the handler's OnInitDialog has run when it returns. Null
    // when it cannot be made. The system owns the window until it ends.
    virtual DialogWindow* CreateModeless(const DialogTemplate& dialog, DialogHandler& handler) = 0;
    virtual void Show(DialogWindow& dialog) = 0;
    // Runs the loop until PostQuit; `idle` (may be null) runs whenever no message waits.
    // Returns the quit code.
    virtual int RunMessageLoop(IdleHandler* idle) = 0;
    virtual void PostQuit(int code) = 0;

    // A modal dialog owned by `owner` (may be null); returns the result given to End.
    virtual int RunModal(const DialogTemplate& dialog, DialogHandler& handler, DialogWindow* owner) = 0;

    // A bitmap file at its own size; null when it cannot be loaded.
    virtual BitmapPtr LoadBitmapFile(const std::wstring& path) = 0;
    // The built-in default flag (25 x 16) and the flag mask.
    virtual BitmapPtr DefaultFlag() = 0;
    virtual BitmapPtr FlagMask() = 0;
    virtual std::shared_ptr<ImageList> CreateImageList(int width, int height, int initial, int grow) = 0;

    virtual HelpMetrics& Metrics() = 0;
    // Shows the help bubble owned by `owner`. It closes itself on the first key press, mouse
    // click (inside it or not) or loss of focus.
    virtual void ShowHelpBubble(DialogWindow& owner, const HelpBubbleLayout& layout) = 0;
};

}  // namespace dlg
