// The settings dialog as a real Qt window (offscreen): its controls, OK and the close box, the
// localised texts, the flags in the picker and the help bubble.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "configtool/dialogs/main_dlg.h"
#include "configtool/dialogs/resources.h"
#include "configtool/dialogs/run.h"
#include "configtool/qtui/qt_dialog_system.h"
#include "foundation/strings/ts_text.h"
#include "tests/configtool/config_fixture.h"

namespace {

using namespace configfixture;

QDialog* MainWindow() {
    // The window carries its template id as object name. A closed window can stay in Qt's list for
    // a while, so only a visible one counts, and null means that no settings window is open.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QString::number(IDD_MAINDLG) && w->isVisible()) return qobject_cast<QDialog*>(w);
    return nullptr;
}

template <class T>
T* Control(QDialog* dialog, int id) {
    // Controls are named by their numeric id as well. The result is null if the id is missing or
    // if the control is not a T, so the type asked for is part of the check.
    return dialog->findChild<T*>(QString::number(id));
}

QWidget* Bubble() {
    // A hidden bubble counts as none, so a null result is how the tests see that the bubble has
    // closed.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("HelpBubble") && w->isVisible()) return w;
    return nullptr;
}

class QtDialogTest : public ::testing::Test {
protected:
    QtDialogTest() : system_(argc_, argv_) {}

    // Runs the program's loop; `user` acts once the window is shown.
    int RunWith(std::function<void(QDialog*)> user) {
        // The timer is set before the loop exists and fires once the loop runs, because the call
        // to Run below does not return until the window is gone.
        QTimer::singleShot(0, [user] {
            QDialog* dialog = MainWindow();
            EXPECT_NE(dialog, nullptr);
            // A failed ASSERT inside user returns only from user itself, so control comes back
            // here and the closing step still runs.
            if (dialog) user(dialog);
            // A case that failed half-way must not leave the loop waiting for a user.
            if (QDialog* left = MainWindow()) left->close();
        });
        // The result is the program's exit code; the tests below expect 1 after OK and 2 after the
        // window is closed or escaped.
        return ::Run(system_, config_.binFolder());
    }

    ConfigRoot config_;
    // Members are built in the order of declaration, so the argument count, the name and the
    // null-terminated array are ready when system_ takes them. They must stay before system_,
    // which also makes them outlive it.
    int argc_ = 1;
    char name_[16] = "qt_dialog_test";
    char* argv_[2] = {name_, nullptr};
    dlg::QtDialogSystem system_;
};

TEST_F(QtDialogTest, OkInTheWindowSavesWhatWasTypedAndExitsWithOne) {
    PutComplete();
    config_.SetUiLanguage(L"DE");
    const int code = RunWith([](QDialog* dialog) {
        auto* password = Control<QLineEdit>(dialog, IDC_PASSWORD);
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        // The edit holds the stored password in full; the echo mode hides it only on the screen.
        EXPECT_EQ(password->text(), QStringLiteral("hunter2"));
        EXPECT_EQ(Control<QLineEdit>(dialog, IDC_POLLINTERVAL)->text(), QStringLiteral("30"));
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Postvane"));
        Control<QLineEdit>(dialog, IDC_USER)->setText(QStringLiteral("postmaster"));
        password->setText(QStringLiteral("typed in the window"));
        Control<QLineEdit>(dialog, IDC_POLLINTERVAL)->setText(QStringLiteral("45"));
        Control<QPushButton>(dialog, dlg::IDOK)->click();
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(MailText(L"User"), L"postmaster");
    EXPECT_EQ(Secret(kSecretName), L"typed in the window");
    EXPECT_EQ(MailNumber(L"PollInterval"), 45u);
    EXPECT_EQ(MainWindow(), nullptr);
}

TEST_F(QtDialogTest, TheCloseBoxAndEscapeWriteNothingAndExitWithTwo) {
    PutComplete();
    const Snapshot before = Take();
    // The first way changes a field before closing, so text that was saved by mistake would show
    // up in the snapshot.
    const std::function<void(QDialog*)> ways[] = {
        [](QDialog* dialog) {
            Control<QLineEdit>(dialog, IDC_USER)->setText(QStringLiteral("nobody"));
            dialog->close();
        },
        [](QDialog* dialog) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(dialog, &escape);
        },
    };
    // Neither way may change anything stored, so one snapshot serves for both runs, and the second
    // run starts from the same settings as the first.
    for (const auto& way : ways) {
        EXPECT_EQ(RunWith(way), 2);
        EXPECT_TRUE(Take() == before);
    }
}

TEST_F(QtDialogTest, TheArrowsAndTheArrowKeysStepTheIntervalWithinOneTo3600) {
    PutComplete();
    RunWith([](QDialog* dialog) {
        auto* interval = Control<QLineEdit>(dialog, IDC_POLLINTERVAL);
        QWidget* spin = Control<QWidget>(dialog, IDC_POLLSPIN);
        // The up arrow is the first tool button inside the spin control. value(0) gives null for
        // an empty list, where indexing would go out of range.
        auto* up = spin->findChildren<QToolButton*>().value(0);
        ASSERT_NE(up, nullptr);
        up->click();
        EXPECT_EQ(interval->text(), QStringLiteral("31"));
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QApplication::sendEvent(interval, &down);
        // The same event is sent twice, to the edit and not to the arrows: 31 goes to 30 and then
        // to 29.
        QApplication::sendEvent(interval, &down);
        EXPECT_EQ(interval->text(), QStringLiteral("29"));
        // A step at either end must leave the value where it is: 3600 does not wrap to 1, and 1
        // does not fall to 0.
        interval->setText(QStringLiteral("3600"));
        up->click();
        EXPECT_EQ(interval->text(), QStringLiteral("3600"));
        interval->setText(QStringLiteral("1"));
        QApplication::sendEvent(interval, &down);
        EXPECT_EQ(interval->text(), QStringLiteral("1"));
    });
}

TEST_F(QtDialogTest, TheWindowShowsItsLocalisedTextsAndTheFlagsOfItsLanguages) {
    PutComplete();
    // A section pairs control ids with texts, and id 0 is the window's own title. The help section
    // pairs ids with help texts instead, whose first line serves as the heading.
    lanfixture::Write(config_.lan + "configtool_qtui_test_GB.Lan",
                      L"\u00A7[Postvane] 0 [Einstellungen] 1000 [Verbindung] 1003 [Benutzer:]\n"
                      L"\u00A7[Postvane.Help] 1001 [\u00A4Benutzer\nDer Name beim SQL-Server]\n");
    // Id 2 is the Cancel button. Id 1001 is the user edit, whose content must stay the stored user
    // name although a text is offered for it.
    lanfixture::Write(config_.lan + "StrWnd_GB.Lan", L"\u00A7[StrWnd] 2 [Abbrechen] 1001 [not for edits]\n");
    config_.Offer("GB", L"English");
    config_.Offer("DE", L"Deutsch");
    // Only DE gets a flag picture, so GB has to show the fallback.
    WriteBmp(config_.bin + "/DE.bmp", 25, 16, 255, 0, 255);
    RunWith([](QDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Einstellungen"));
        EXPECT_EQ(Control<QGroupBox>(dialog, IDC_SQLGROUP)->title(), QStringLiteral("Verbindung"));
        EXPECT_EQ(Control<QLabel>(dialog, IDC_USERLABEL)->text(), QStringLiteral("Benutzer:"));
        // No text is given for this label, so it keeps the built-in one.
        EXPECT_EQ(Control<QLabel>(dialog, IDC_PASSWORDLABEL)->text(), QStringLiteral("Password:"));
        EXPECT_EQ(Control<QPushButton>(dialog, dlg::IDCANCEL)->text(), QStringLiteral("Abbrechen"));
        EXPECT_EQ(Control<QLineEdit>(dialog, IDC_USER)->text(), QStringLiteral("mailer"));

        auto* combo = Control<QComboBox>(dialog, IDC_LANGUAGE);
        ASSERT_EQ(combo->count(), 2);
        EXPECT_EQ(combo->currentData().toString(), QStringLiteral("GB"));
        const int de = combo->findData(QStringLiteral("DE"));
        ASSERT_GE(de, 0);
        const QImage flag = combo->itemIcon(de).pixmap(25, 19).toImage();
        // The pixel in the middle of the 25 by 19 icon is read, away from the edges, where scaling
        // the 16-row picture could blend colours.
        EXPECT_EQ(flag.pixelColor(12, 9), QColor(255, 0, 255));
        const QImage fallback = combo->itemIcon(combo->findData(QStringLiteral("GB"))).pixmap(25, 19).toImage();
        // Without a picture the icon is plain grey.
        EXPECT_EQ(fallback.pixelColor(12, 9), QColor(192, 192, 192));

        // F1 on the user field shows its help, bold first line, next to the mouse.
        Control<QLineEdit>(dialog, IDC_USER)->setFocus();
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        // The key goes to the dialog, which has to find the control with the focus by itself.
        QApplication::sendEvent(dialog, &f1);
        QWidget* bubble = Bubble();
        ASSERT_NE(bubble, nullptr);
        EXPECT_EQ(bubble->width() % 2, 0);  // an odd body and the 9-pixel shadow
        EXPECT_TRUE(bubble->mask().contains(QPoint(0, 0)));
        // The shadow is shifted to the right and down, so the top right and bottom left corners
        // lie outside the window's shape while the top left one is inside.
        EXPECT_FALSE(bubble->mask().contains(QPoint(bubble->width() - 1, 0)));
        EXPECT_FALSE(bubble->mask().contains(QPoint(0, bubble->height() - 1)));
        // An ordinary letter is enough to close the bubble; it need not be Escape.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
        QApplication::sendEvent(bubble, &key);
        EXPECT_EQ(Bubble(), nullptr);

        // The context-help button's request about a control, and a click closes the bubble.
        QHelpEvent whatsThis(QEvent::WhatsThis, QPoint(2, 2), QPoint(300, 200));
        QApplication::sendEvent(Control<QLineEdit>(dialog, IDC_USER), &whatsThis);
        bubble = Bubble();
        ASSERT_NE(bubble, nullptr);
        // The bubble opens at the second point of the event, the position on the screen, and not
        // at the point within the control.
        EXPECT_EQ(bubble->pos(), QPoint(300, 200));
        QMouseEvent click(QEvent::MouseButtonPress, QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bubble, &click);
        EXPECT_EQ(Bubble(), nullptr);
        // A control without help text shows nothing.
        QApplication::sendEvent(Control<QLineEdit>(dialog, IDC_PASSWORD), &whatsThis);
        EXPECT_EQ(Bubble(), nullptr);
    });
}

}  // namespace
