#pragma once
// The dialog layer in memory, for tests: dialogs are records of their controls, nothing is
// drawn, and a test drives them as a user would (type into a control, press a button, ask for
// help, let timers tick). Message boxes, beeps, focus changes and help bubbles are recorded.
// Bitmaps load from BMP files whose header is sound; the help metrics are fixed numbers a test
// sets. Single-threaded like the real layer.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configtool/ui/dialog_ui.h"

namespace dlg {

class MemoryDialogSystem;

class MemoryDialog : public DialogWindow {
public:
    struct Control {
        ControlTemplate tmpl;
        std::wstring text;
        // Extended combo box.
        struct Item {
            std::wstring text;
            int image;
            std::wstring data;
        };
        std::vector<Item> items;
        int selection = -1;
        std::shared_ptr<ImageList> images;
        // Up-down control.
        int buddy = 0, low = 0, high = 0, position = 0;
        std::vector<std::pair<int, int>> accelerations;
    };

    MemoryDialog(MemoryDialogSystem& system, const DialogTemplate& tmpl, DialogHandler& handler);

    // What a user does.
    void Type(int id, const std::wstring& text);
    void Press(int id);  // also IDCANCEL for Escape or the close box
    void Pick(int comboId, int index);
    void AskHelp(int ctrlId, Point mouse, int contextType = HELPINFO_WINDOW);
    void Tick(int timerId);

    // What a test looks at.
    Control* Find(int id);
    const DialogTemplate& Template() const { return tmpl_; }
    bool ended() const { return ended_; }
    int result() const { return result_; }
    int focus() const { return focus_; }
    int beeps() const { return beeps_; }
    bool centred() const { return centred_; }
    const IconImage* icon(bool big) const { return big ? bigIcon_ : smallIcon_; }
    const std::map<int, int>& timers() const { return timers_; }
    // Every text set on a control through SetItemText, in order: (id, text).
    const std::vector<std::pair<int, std::wstring>>& textLog() const { return textLog_; }

    // DialogWindow
    std::wstring Caption() const override { return caption_; }
    void SetCaption(const std::wstring& text) override { caption_ = text; }
    std::vector<ChildWindow> Children() const override;
    void SetChildText(size_t index, const std::wstring& text) override;
    bool GetItemText(int id, std::wstring& text) const override;
    void SetItemText(int id, const std::wstring& text) override;
    void SetFocus(int id) override { focus_ = id; }
    void Beep() override { ++beeps_; }
    void MessageBox(const std::wstring& text, const std::wstring& caption) override;
    void Center() override { centred_ = true; }
    void SetIcon(bool big, const IconImage* icon) override { (big ? bigIcon_ : smallIcon_) = icon; }
    void SetUpDown(int id, int buddyId, int low, int high, int position,
                   const std::vector<std::pair<int, int>>& accelerations) override;
    void ComboSetImageList(int id, std::shared_ptr<ImageList> images) override;
    void ComboReset(int id) override;
    void ComboInsert(int id, int index, const std::wstring& text, int image, int selectedImage,
                     const std::wstring& data) override;
    int ComboCount(int id) const override;
    int ComboSelection(int id) const override;
    void ComboSelect(int id, int index) override;
    int ComboFindExact(int id, const std::wstring& text) const override;
    std::wstring ComboItemText(int id, int index) const override;
    std::wstring ComboItemData(int id, int index) const override;
    void SetTimer(int timerId, int periodMs) override { timers_[timerId] = periodMs; }
    void KillTimer(int timerId) override { timers_.erase(timerId); }
    void End(int result) override;

private:
    friend class MemoryDialogSystem;
    const Control* FindConst(int id) const;

    MemoryDialogSystem& system_;
    DialogTemplate tmpl_;
    DialogHandler& handler_;
    std::wstring caption_;
    std::vector<Control> controls_;
    std::map<int, int> timers_;
    std::vector<std::pair<int, std::wstring>> textLog_;
    const IconImage* bigIcon_ = nullptr;
    const IconImage* smallIcon_ = nullptr;
    int focus_ = 0;
    int beeps_ = 0;
    bool centred_ = false;
    bool opened_ = false;
    bool ended_ = false;
    int result_ = 0;
};

struct MemoryMessageBox {
    std::wstring text;
    std::wstring caption;
    std::wstring dialogCaption;  // the owner's caption
};

class MemoryDialogSystem : public DialogSystem {
public:
    MemoryDialogSystem();
    ~MemoryDialogSystem() override;

    // What the message loop does once per turn: the test's user actions, one per call. The loop
    // ends when PostQuit is called, or with -1 when the script has nothing left.
    std::vector<std::function<void(MemoryDialogSystem&)>> script;
    // Called before each timer tick of a modal dialog (default: nothing; a test that talks to a
    // real service sleeps the timer's period here).
    std::function<void(int periodMs)> waitForTick;
    // Refuses to make dialogs, as when a dialog cannot be created.
    bool failCreate = false;

    // The fixed metrics of the help bubble: every character is `charWidth` wide (`boldWidth` in
    // bold), every text `lineHeight` high, on a screen of screenWidth x screenHeight.
    struct FixedMetrics : HelpMetrics {
        int charWidth = 7, boldWidth = 8, lineHeight = 16, screenWidth = 1024, screenHeight = 768;
        int TextHeight(const std::wstring&) override { return lineHeight; }
        int TextWidth(const std::wstring& text, bool bold) override {
            return static_cast<int>(text.size()) * (bold ? boldWidth : charWidth);
        }
        int ScreenWidth() override { return screenWidth; }
        int ScreenHeight() override { return screenHeight; }
    } metrics;

    // Dialogs in the order they were made (modeless and modal), and what they showed.
    std::vector<std::unique_ptr<MemoryDialog>> dialogs;
    std::vector<MemoryMessageBox> messageBoxes;
    std::vector<HelpBubbleLayout> bubbles;
    int quitCode() const { return quitCode_; }
    bool quitPosted() const { return quitPosted_; }
    int idleCalls() const { return idleCalls_; }
    MemoryDialog* Last() { return dialogs.empty() ? nullptr : dialogs.back().get(); }

    // DialogSystem
    DialogWindow* CreateModeless(const DialogTemplate& dialog, DialogHandler& handler) override;
    void Show(DialogWindow&) override {}
    int RunMessageLoop(IdleHandler* idle) override;
    void PostQuit(int code) override;
    int RunModal(const DialogTemplate& dialog, DialogHandler& handler, DialogWindow* owner) override;
    BitmapPtr LoadBitmapFile(const std::wstring& path) override;
    BitmapPtr DefaultFlag() override;
    BitmapPtr FlagMask() override;
    std::shared_ptr<ImageList> CreateImageList(int width, int height, int initial, int grow) override;
    HelpMetrics& Metrics() override { return metrics; }
    void ShowHelpBubble(DialogWindow& owner, const HelpBubbleLayout& layout) override;

private:
    friend class MemoryDialog;
    int quitCode_ = 0;
    bool quitPosted_ = false;
    int idleCalls_ = 0;
};

// A bitmap of the memory layer: its size and where it came from ("" for the built-in ones).
class MemoryBitmap : public Bitmap {
public:
    MemoryBitmap(int w, int h, std::wstring source) : w_(w), h_(h), source_(std::move(source)) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    const std::wstring& source() const { return source_; }

private:
    int w_, h_;
    std::wstring source_;
};

class MemoryImageList : public ImageList {
public:
    int AddMasked(const Bitmap& image, const Bitmap& mask) override;
    int count() const override { return static_cast<int>(sources.size()); }
    std::vector<std::wstring> sources;  // per image, the bitmap's source
};

}  // namespace dlg
