#pragma once
// The dialog layer on Qt 5 Widgets: each dialog template becomes a QDialog with one widget per
// control (group box, label, push button, line edit, up-down arrows, combo box with icons),
// each named by its control id. Dialog units become pixels at fixed base units (4 x 8 units
// are 6 x 13 pixels), so a template always gives the same geometry. The title bar's
// context-help button and F1 ask for help about the control under the mouse or with the focus;
// Escape and the close box are IDCANCEL, Enter the default button. The help bubble is a popup
// that holds the mouse and keyboard until it closes. Runs on the thread that made the
// QApplication.
#include <memory>
#include <vector>

#include "configtool/ui/dialog_ui.h"

class QApplication;
class QWidget;

namespace dlg {

class QtDialog;

class QtDialogSystem : public DialogSystem {
public:
    // Uses the running QApplication, or makes one from the program's arguments.
    QtDialogSystem(int& argc, char** argv);
    ~QtDialogSystem() override;

    static Rect ToPixels(const Rect& dialogUnits);

    // The top-level widget of a dialog of this system.
    static QWidget* Widget(DialogWindow& dialog);

    DialogWindow* CreateModeless(const DialogTemplate& dialog, DialogHandler& handler) override;
    void Show(DialogWindow& dialog) override;
    int RunMessageLoop(IdleHandler* idle) override;
    void PostQuit(int code) override;
    int RunModal(const DialogTemplate& dialog, DialogHandler& handler, DialogWindow* owner) override;
    BitmapPtr LoadBitmapFile(const std::wstring& path) override;
    BitmapPtr DefaultFlag() override;
    BitmapPtr FlagMask() override;
    std::shared_ptr<ImageList> CreateImageList(int width, int height, int initial, int grow) override;
    HelpMetrics& Metrics() override;
    void ShowHelpBubble(DialogWindow& owner, const HelpBubbleLayout& layout) override;

private:
    std::unique_ptr<QApplication> ownApp_;
    std::vector<std::unique_ptr<QtDialog>> dialogs_;
    std::unique_ptr<HelpMetrics> metrics_;
};

}  // namespace dlg
