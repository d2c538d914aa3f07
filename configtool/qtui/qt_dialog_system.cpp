/*
 * Builds a Qt window from a dialog template and turns what Qt reports into calls on the dialog's
 * handler. QtDialogSystem makes a QtDialog and calls OnInitDialog before the window is visible,
 * then shows it on request or runs it modally. Clicks, Escape, the close box, help requests and
 * timer ticks pass through QtDialog, which forwards them only until End has been called. Calls by
 * control id search controls_, which is filled once in template order, so its positions are also
 * the child indexes. Image lists must be set before combo items are inserted, and an up-down
 * control is inert until SetUpDown.
 */
#include "configtool/qtui/qt_dialog_system.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHelpEvent>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegExpValidator>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWhatsThis>
#include <map>

#include "platform/core/secure_wipe.h"

namespace dlg {

namespace {

// These two convert at the border between the interface's std::wstring and Qt's UTF-16 QString;
// fromStdWString and toStdWString allow for wchar_t being 2 or 4 bytes wide.
QString Q(const std::wstring& text) { return QString::fromStdWString(text); }
std::wstring W(const QString& text) { return text.toStdWString(); }

class QtBitmap : public Bitmap {
public:
    explicit QtBitmap(QImage image) : image(std::move(image)) {}
    int width() const override { return image.width(); }
    int height() const override { return image.height(); }
    QImage image;
};

// Pictures become icons of one fixed cell size. The index AddMasked returns is the position in
// icons, which is what ComboInsert later looks up.
class QtImageList : public ImageList {
public:
    QtImageList(int w, int h) : w_(w), h_(h) {}
    int AddMasked(const Bitmap& image, const Bitmap& mask) override {
        // A picture from another implementation of the interface cannot be drawn and gives -1,
        // while a foreign mask only means that no pixel is cut out.
        const auto* picture = dynamic_cast<const QtBitmap*>(&image);
        const auto* holes = dynamic_cast<const QtBitmap*>(&mask);
        if (!picture) return -1;
        QImage cell(w_, h_, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, and a picture smaller than the cell leaves a margin
        // that must be transparent.
        cell.fill(Qt::transparent);
        // Loaded and built-in pictures may have no alpha channel, so the copy is brought to ARGB32
        // before the mask writes alpha 0 into it.
        QImage argb = picture->image.convertToFormat(QImage::Format_ARGB32);
        // Set bits of the mask are transparent, as an image list's mask.
        if (holes)
            for (int y = 0; y < argb.height() && y < holes->image.height(); ++y)
                for (int x = 0; x < argb.width() && x < holes->image.width(); ++x)
                    if (qGray(holes->image.pixel(x, y)) > 127) argb.setPixel(x, y, qRgba(0, 0, 0, 0));
        // Centres the picture: 25 x 16 in a 25 x 19 cell is drawn at row (19 - 16) / 2 = 1,
        // leaving 1 row above and 2 below. A larger picture gets a negative offset and is cropped
        // at the cell's edges.
        QPainter painter(&cell);
        painter.drawImage((w_ - argb.width()) / 2, (h_ - argb.height()) / 2, argb);
        // The painter must let go of the cell before the image is read for the icon.
        painter.end();
        icons.push_back(QIcon(QPixmap::fromImage(cell)));
        return count() - 1;
    }
    int count() const override { return static_cast<int>(icons.size()); }
    QSize size() const { return QSize(w_, h_); }
    std::vector<QIcon> icons;

private:
    int w_, h_;
};

// Shared by the measuring in QtMetrics and the drawing in HelpBubble: change it for both or the
// computed layout no longer fits the text. The size is in pixels, as are the layout's coordinates.
QFont BubbleFont(bool bold) {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(16);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

class QtMetrics : public HelpMetrics {
public:
    int TextHeight(const std::wstring& text) override { return QFontMetrics(BubbleFont(false)).boundingRect(Q(text)).height(); }
    // Measures the text exactly as given, so a leading U+00A4 counts towards the width unless the
    // caller removes it first.
    int TextWidth(const std::wstring& text, bool bold) override {
        return QFontMetrics(BubbleFont(bold)).horizontalAdvance(Q(text));
    }
    int ScreenWidth() override { return Screen().width(); }
    int ScreenHeight() override { return Screen().height(); }

private:
    // The whole primary screen, task bar area included. Without a screen, 800 x 600 gives the
    // layout something to work with.
    static QRect Screen() {
        QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? screen->geometry() : QRect(0, 0, 800, 600);
    }
};

// The bubble: its body, its dithered shadow over what was on the screen behind it, its lines.
class HelpBubble : public QWidget {
public:
    HelpBubble(const HelpBubbleLayout& layout, QWidget* owner)
        : QWidget(owner, Qt::Popup | Qt::FramelessWindowHint), layout_(layout) {
        // ShowHelpBubble keeps no pointer to the bubble, so closing it is what frees it.
        setAttribute(Qt::WA_DeleteOnClose);
        // Qt need not clear the window first, because paintEvent covers it all, starting with the
        // saved background.
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName(QStringLiteral("HelpBubble"));
        const Rect& r = layout.window;
        setGeometry(r.left, r.top, r.width(), r.height());
        // Taken before the bubble is shown, so that it holds what lies behind it. The gaps of the
        // dithered shadow show this picture.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            behind_ = screen->grabWindow(0, r.left, r.top, r.width(), r.height());
        // The window's shape is the body plus the same rectangle moved right and down by the
        // shadow. With a 200 x 100 body and a shadow of 8, the window is 208 x 108 and the 8 x 8
        // corners at top right and bottom left are cut away.
        setMask(QRegion(0, 0, layout.width, layout.height) |
                QRegion(layout.shadow, layout.shadow, layout.width, layout.height));
        // The bubble has to accept the focus, since it closes on key presses and on losing the
        // focus.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // Paints from back to front: the saved background, the shadow's pixels, the body, its border
    // and then the lines.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const HelpBubbleLayout& l = layout_;
        if (!behind_.isNull()) p.drawPixmap(0, 0, behind_);
        else p.fillRect(rect(), palette().window());
        // The two strips meet without overlapping, so no pixel is dithered twice. For a 200 x 100
        // body and a shadow of 8, the right strip covers x 200 to 207 and y 8 to 107, the bottom
        // one x 8 to 199 and y 100 to 107.
        DrawShadow(p, QRect(l.width, l.shadow, l.shadow, l.height));
        DrawShadow(p, QRect(l.shadow, l.height, l.width - l.shadow, l.shadow));
        p.fillRect(0, 0, l.width, l.height, palette().base());
        p.setPen(Qt::black);
        // With a one-pixel pen drawRect covers one pixel more than the size it is given, hence the
        // - 1 to keep the border inside the body.
        p.drawRect(0, 0, l.width - 1, l.height - 1);
        for (size_t i = 0; i < l.lines.size(); ++i) {
            const std::wstring& line = l.lines[i];
            const bool bold = !line.empty() && line[0] == L'\u00A4';
            p.setFont(BubbleFont(bold));
            // Lines are spaced evenly and are not wrapped here: with a top margin of 6 and a line
            // height of 18, the line at index 2 starts at 6 + 2 * 18 = 42.
            const int top = l.marginY + static_cast<int>(i) * l.lineHeight;
            p.drawText(QRect(l.marginX, top, l.width - l.marginX, l.lineHeight), Qt::AlignLeft | Qt::AlignTop,
                       Q(bold ? line.substr(1) : line));
        }
    }
    void keyPressEvent(QKeyEvent*) override { close(); }
    // A popup also receives presses outside its own rectangle, so a click elsewhere closes it too.
    void mousePressEvent(QMouseEvent*) override { close(); }
    void focusOutEvent(QFocusEvent*) override { close(); }

private:
    // Every other pixel black, starting at the strip's top-left corner: a 50 % dither.
    static void DrawShadow(QPainter& p, const QRect& strip) {
        // Odd rows start one pixel further right, which gives a checkerboard: in a strip 4 wide,
        // row 0 paints x 0 and 2, row 1 paints x 1 and 3.
        for (int y = 0; y < strip.height(); ++y)
            for (int x = y % 2; x < strip.width(); x += 2) p.fillRect(strip.left() + x, strip.top() + y, 1, 1, Qt::black);
    }

    HelpBubbleLayout layout_;
    QPixmap behind_;
};

// The up-down control: two arrow buttons that step its buddy's number within the range, faster
// the longer a button is held; the arrow keys in the buddy step it too.
class UpDown : public QWidget {
public:
    explicit UpDown(QWidget* parent) : QWidget(parent) {
        up_ = new QToolButton(this);
        down_ = new QToolButton(this);
        up_->setArrowType(Qt::UpArrow);
        down_->setArrowType(Qt::DownArrow);
        for (QToolButton* b : {up_, down_}) {
            // An auto-repeating button emits clicked again and again while it is held, and each of
            // those signals makes one Step.
            b->setAutoRepeat(true);
            // Clicking an arrow leaves the focus where it was, for instance in the buddy.
            b->setFocusPolicy(Qt::NoFocus);
            QObject::connect(b, &QToolButton::pressed, [this] { held_.start(); });
        }
        QObject::connect(up_, &QToolButton::clicked, [this] { Step(+1); });
        QObject::connect(down_, &QToolButton::clicked, [this] { Step(-1); });
    }
    // Until this has run there is no buddy and Step returns at once. low must not exceed high, as
    // std::clamp requires.
    void Configure(QLineEdit* buddy, int low, int high, std::vector<std::pair<int, int>> accelerations) {
        buddy_ = buddy;
        low_ = low;
        high_ = high;
        accelerations_ = std::move(accelerations);
    }
    void Step(int direction) {
        if (!buddy_) return;
        int step = 1;
        const qint64 seconds = held_.isValid() ? held_.elapsed() / 1000 : 0;
        // The last entry whose time has been reached wins, so the entries must be in ascending
        // order of seconds. With {0, 1} and {2, 5}, 1 second gives a step of 1 and 3 seconds a
        // step of 5.
        for (auto [after, by] : accelerations_)
            if (seconds >= after) step = by;
        bool ok = false;
        int value = buddy_->text().toInt(&ok);
        // An empty field, or text that is no int, counts as the lower bound before the step is
        // added: in a range from 1, stepping up gives 2 and stepping down stays at 1.
        if (!ok) value = low_;
        // Also pulls a typed number back into the range: with an upper bound of 100, both 98
        // stepped by 5 and a typed 500 become 100.
        value = std::clamp(value + direction * step, low_, high_);
        buddy_->setText(QString::number(value));
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        // The lower button takes the odd pixel, so the two fill the control: a height of 23 is
        // split into 11 and 12.
        up_->setGeometry(0, 0, width(), height() / 2);
        down_->setGeometry(0, height() / 2, width(), height() - height() / 2);
    }

private:
    QToolButton* up_;
    QToolButton* down_;
    // The buddy is a separate widget that may be destroyed first; the guarded pointer then turns
    // null and Step does nothing.
    QPointer<QLineEdit> buddy_;
    int low_ = 0, high_ = 100;
    std::vector<std::pair<int, int>> accelerations_;
    QElapsedTimer held_;
};

class DialogWidget;

}  // namespace

// One dialog window. It is a QObject so that it can serve as the event filter of its controls. The
// Qt widget is a separate object that a parent widget may delete earlier, which is why methods
// test widget_ before using it.
class QtDialog : public DialogWindow, public QObject {
public:
    QtDialog(const DialogTemplate& tmpl, DialogHandler& handler, QWidget* owner, bool modal);
    ~QtDialog() override;

    QWidget* widget() const { return widget_; }
    bool ended() const { return ended_; }
    int result() const { return result_; }
    void Command(int id);
    void Help(QWidget* control, QPoint globalMouse);
    int Exec();

    std::wstring Caption() const override;
    void SetCaption(const std::wstring& text) override;
    std::vector<ChildWindow> Children() const override;
    void SetChildText(size_t index, const std::wstring& text) override;
    bool GetItemText(int id, std::wstring& text) const override;
    void SetItemText(int id, const std::wstring& text) override;
    void SetFocus(int id) override;
    void Beep() override { QApplication::beep(); }
    void MessageBox(const std::wstring& text, const std::wstring& caption) override;
    void Center() override;
    void SetIcon(bool big, const IconImage* icon) override;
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
    void SetTimer(int timerId, int periodMs) override;
    void KillTimer(int timerId) override;
    void End(int result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A control's template beside the widget made from it. The widget belongs to the dialog's
    // window, so this pointer is good only while widget_ is not null.
    struct Control {
        ControlTemplate tmpl;
        QWidget* widget;
    };
    QWidget* Find(int id) const;
    QComboBox* Combo(int id) const { return qobject_cast<QComboBox*>(Find(id)); }

    DialogHandler& handler_;
    QPointer<QDialog> widget_;
    std::vector<Control> controls_;
    // The timers have no Qt parent; the destructor deletes them.
    std::map<int, QTimer*> timers_;
    // The image list of each combo box by control id, read by ComboInsert for the icon of a new
    // item.
    std::map<int, std::shared_ptr<QtImageList>> images_;
    bool modal_;
    // Set once by End and never cleared; it gates the calls to the handler's OnCommand, OnHelp and
    // OnTimer.
    bool ended_ = false;
    // True while Exec is inside the modal loop, which tells End whether there is a loop to leave.
    bool executing_ = false;
    int result_ = 0;
};

namespace {

// The Qt window itself. It replaces QDialog's own ways of closing by commands to the handler, so
// the window stays open until the handler calls End.
class DialogWidget : public QDialog {
public:
    DialogWidget(QtDialog& owner, QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags), owner_(owner) {}
    void reject() override { owner_.Command(IDCANCEL); }
    void accept() override { owner_.Command(IDOK); }

protected:
    // The event is refused in either case, because QDialog would otherwise close the window
    // without the handler's consent. Once the dialog has ended, no further command is sent.
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (!owner_.ended()) owner_.Command(IDCANCEL);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_F1) {
            // Without a focused control this passes null, and the handler gets a request for id 0.
            owner_.Help(focusWidget(), QCursor::pos());
            return;
        }
        QDialog::keyPressEvent(event);
    }
private:
    QtDialog& owner_;
};

}  // namespace

// Makes the window and its control widgets but calls no handler; that is left to CreateModeless
// and RunModal, once the object is complete.
QtDialog::QtDialog(const DialogTemplate& tmpl, DialogHandler& handler, QWidget* owner, bool modal)
    : handler_(handler), modal_(modal) {
    Qt::WindowFlags flags = Qt::Dialog;
    if (tmpl.captionBar) {
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (tmpl.contextHelpButton) flags |= Qt::WindowContextHelpButtonHint;
    } else {
        flags |= Qt::FramelessWindowHint;
    }
    auto* dialog = new DialogWidget(*this, owner, flags);
    widget_ = dialog;
    dialog->setObjectName(QString::number(tmpl.id));
    dialog->setWindowTitle(Q(tmpl.caption));
    QFont font = dialog->font();
    // Only the point size is taken from the template, the font family stays Qt's. It is set before
    // the controls are made, and they inherit it.
    font.setPointSize(tmpl.pointSize);
    dialog->setFont(font);
    const Rect size = QtDialogSystem::ToPixels({0, 0, tmpl.width, tmpl.height});
    dialog->setFixedSize(size.width(), size.height());
    if (!tmpl.captionBar) {
        // Stands in for the missing window border. It is made first, so it lies beneath the
        // controls, and it is not entered in controls_, so Children does not report it.
        auto* frame = new QFrame(dialog);
        frame->setFrameShape(QFrame::Box);
        frame->setFrameShadow(QFrame::Plain);
        frame->setGeometry(0, 0, size.width(), size.height());
    }

    for (const ControlTemplate& c : tmpl.controls) {
        QWidget* w = nullptr;
        const std::wstring& cls = c.className;
        // The button type is a number in the low four bits, not a set of flags. A group box is 7,
        // which also contains the bit of BS_DEFPUSHBUTTON, so it has to be recognised before the
        // push button branch.
        if (cls == kButtonClass && (c.style & 0xF) == BS_GROUPBOX) {
            w = new QGroupBox(Q(c.text), dialog);
        } else if (cls == kButtonClass) {
            auto* button = new QPushButton(Q(c.text), dialog);
            // Push buttons in a QDialog are auto-default unless told otherwise, and the focused
            // one would then take Enter from the template's default button.
            button->setAutoDefault(false);
            if (c.style & BS_DEFPUSHBUTTON) button->setDefault(true);
            const int id = c.id;
            QObject::connect(button, &QPushButton::clicked, [this, id] { Command(id); });
            w = button;
        } else if (cls == kStaticClass) {
            auto* label = new QLabel(Q(c.text), dialog);
            // The horizontal alignment is likewise a value in the low two bits, whereas
            // SS_CENTERIMAGE is a flag of its own.
            Qt::Alignment align = (c.style & 0x3) == SS_RIGHT ? Qt::AlignRight
                                  : (c.style & 0x3) == SS_CENTER ? Qt::AlignHCenter
                                                                 : Qt::AlignLeft;
            align |= (c.style & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop;
            label->setAlignment(align);
            label->setWordWrap(true);
            w = label;
        } else if (cls == kEditClass) {
            auto* edit = new QLineEdit(Q(c.text), dialog);
            if (c.style & ES_PASSWORD) edit->setEchoMode(QLineEdit::Password);
            // The pattern also matches nothing at all, so a numeric field can be empty and its
            // readers must expect that. The validator is owned by the edit.
            if (c.style & ES_NUMBER) edit->setValidator(new QRegExpValidator(QRegExp(QStringLiteral("[0-9]*")), edit));
            w = edit;
        } else if (cls == kUpDownClass) {
            w = new UpDown(dialog);
        } else if (cls == kComboBoxExClass) {
            auto* combo = new QComboBox(dialog);
            // The icon size until ComboSetImageList replaces it with that of the list.
            combo->setIconSize(QSize(25, 19));
            w = combo;
        } else {
            // A class without a counterpart still gets a widget, so its id, its place in the child
            // order and its box exist.
            w = new QWidget(dialog);
        }
        w->setObjectName(QString::number(c.id));
        // For a combo box the bottom is replaced below: 14 units are 14 * 13 / 8 = 22 pixels of
        // height, whatever the template says.
        Rect box = QtDialogSystem::ToPixels(c.box);
        // A combo box's template height is that of its open list; closed it is one line.
        if (cls == kComboBoxExClass) box.bottom = box.top + QtDialogSystem::ToPixels({0, 0, 0, 14}).bottom;
        w->setGeometry(box.left, box.top, box.width(), box.height());
        // Lets eventFilter see the control's help requests and key presses before the control
        // does.
        w->installEventFilter(this);
        controls_.push_back(Control{c, w});
    }
}

namespace {

// Empties a password field and wipes the text it held. Setting a new text drops the field's
// reference (and its undo history), so the copy taken here is the text's only one, unless
// someone else still holds it: then it is left alone, as it is theirs to use.
void WipePasswordField(QLineEdit* edit) {
    QString text = edit->text();
    edit->setText(QString());
    // The test has to come before data(): on a shared string the non-const data() makes a private
    // copy first, and the wipe would clear that copy instead of the text. The length is in bytes,
    // two per QChar.
    if (!text.isEmpty() && text.isDetached())
        platform::SecureWipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
}

}  // namespace

QtDialog::~QtDialog() {
    for (auto& [id, timer] : timers_) delete timer;
    // The controls go with the dialog's widget, which may have gone before.
    if (widget_)
        for (const Control& c : controls_)
            if (auto* edit = qobject_cast<QLineEdit*>(c.widget); edit && edit->echoMode() == QLineEdit::Password)
                WipePasswordField(edit);
    // Deletes the control widgets too, so the password fields must have been wiped by now. If the
    // widget is already gone the pointer is null and nothing happens.
    delete widget_.data();
}

// Where several controls share an id, the first in template order is found. Null when there is
// none, which the callers treat as nothing to do.
QWidget* QtDialog::Find(int id) const {
    for (const Control& c : controls_)
        if (c.tmpl.id == id) return c.widget;
    return nullptr;
}

void QtDialog::Command(int id) {
    if (!ended_) handler_.OnCommand(*this, id);
}

void QtDialog::Help(QWidget* control, QPoint globalMouse) {
    if (ended_) return;
    // The control itself, or the control that holds the widget (a combo box's list, say).
    int id = 0;
    // Climbs from the widget towards the dialog until a control with an id other than 0 is found.
    // A null widget, or one outside the controls, leaves the id at 0, and the handler is still
    // called.
    for (QWidget* w = control; w && w != widget_ && id == 0; w = w->parentWidget())
        for (const Control& c : controls_)
            if (c.widget == w) {
                id = c.tmpl.id;
                break;
            }
    handler_.OnHelp(*this, HelpRequest{HELPINFO_WINDOW, id, {globalMouse.x(), globalMouse.y()}});
}

bool QtDialog::eventFilter(QObject* watched, QEvent* event) {
    // Qt first asks with QueryWhatsThis whether a widget has help and sends WhatsThis on the
    // click. Both are accepted here because the controls carry no help text of their own in Qt.
    if (event->type() == QEvent::WhatsThis || event->type() == QEvent::QueryWhatsThis) {
        if (event->type() == QEvent::WhatsThis) {
            Help(qobject_cast<QWidget*>(watched), static_cast<QHelpEvent*>(event)->globalPos());
            // One click asks one question: leaving the mode makes the next click an ordinary one
            // again.
            if (QWhatsThis::inWhatsThisMode()) QWhatsThis::leaveWhatsThisMode();
        }
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        for (const Control& c : controls_) {
            if (c.tmpl.className != kUpDownClass) continue;
            // The cast relies on the constructor, which makes an UpDown for each control of this
            // class.
            auto* spin = static_cast<UpDown*>(c.widget);
            if (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down) continue;
            // The property is written by SetUpDown. Before that it reads as null, which matches no
            // watched object, and the key goes on to the control.
            if (watched == spin->property("buddy").value<QObject*>()) {
                spin->Step(key->key() == Qt::Key_Up ? +1 : -1);
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

std::wstring QtDialog::Caption() const { return widget_ ? W(widget_->windowTitle()) : L""; }
void QtDialog::SetCaption(const std::wstring& text) {
    if (widget_) widget_->setWindowTitle(Q(text));
}

namespace {
// The text of a widget by its kind. Widgets that have no text in Qt, such as the up-down control,
// keep it in a dynamic property, which reads as empty until it is set.
QString WidgetText(QWidget* w) {
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return w->property("windowText").toString();
}
// The counterpart of WidgetText, except that a combo box has no branch: a text set on it goes to
// the property and leaves its selection alone.
void SetWidgetText(QWidget* w, const QString& text) {
    if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(text);
    else if (auto* b = qobject_cast<QPushButton*>(w)) b->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
    else w->setProperty("windowText", text);
}
}  // namespace

std::vector<ChildWindow> QtDialog::Children() const {
    std::vector<ChildWindow> children;
    for (const Control& c : controls_) {
        QString text = WidgetText(c.widget);
        // A combo box's own text changes with its selection and an up-down control shows none, so
        // for these two the template's text is reported.
        if (c.tmpl.className == kUpDownClass || c.tmpl.className == kComboBoxExClass) text = Q(c.tmpl.text);
        children.push_back(ChildWindow{c.tmpl.className, W(text), c.tmpl.id});
    }
    return children;
}

// The index is a position in the list from Children; one past its end is ignored.
void QtDialog::SetChildText(size_t index, const std::wstring& text) {
    if (index < controls_.size()) SetWidgetText(controls_[index].widget, Q(text));
}

bool QtDialog::GetItemText(int id, std::wstring& text) const {
    QWidget* w = Find(id);
    // On failure the caller's text is left as it was.
    if (!w) return false;
    text = W(WidgetText(w));
    return true;
}

void QtDialog::SetItemText(int id, const std::wstring& text) {
    if (QWidget* w = Find(id)) SetWidgetText(w, Q(text));
}

void QtDialog::SetFocus(int id) {
    if (QWidget* w = Find(id)) w->setFocus(Qt::OtherFocusReason);
}

void QtDialog::MessageBox(const std::wstring& text, const std::wstring& caption) {
    QMessageBox box(QMessageBox::NoIcon, Q(caption), Q(text), QMessageBox::Ok, widget_);
    box.setObjectName(QStringLiteral("MessageBox"));
    // Runs a nested event loop, so the dialog's timers go on firing and the handler can be called
    // again before this returns.
    box.exec();
}

void QtDialog::Center() {
    if (!widget_) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    // On a 1920 x 1080 screen at the origin, the centre is 959, 539, so a 300 x 162 dialog moves
    // to 809, 458.
    widget_->move(area.center() - QPoint(widget_->width() / 2, widget_->height() / 2));
}

// Qt keeps one window icon, so the size flag is not used and a later call replaces an earlier
// icon. Data that does not decode as PNG leaves the icon unchanged.
void QtDialog::SetIcon(bool, const IconImage* icon) {
    if (!widget_ || !icon || !icon->png) return;
    QPixmap pixmap;
    if (pixmap.loadFromData(icon->png, icon->size, "PNG")) widget_->setWindowIcon(QIcon(pixmap));
}

// Does nothing unless both ids exist and are of the right kind. The initial position is not used:
// the number lives in the buddy's text, which the caller sets.
void QtDialog::SetUpDown(int id, int buddyId, int low, int high, int, const std::vector<std::pair<int, int>>& accelerations) {
    auto* spin = dynamic_cast<UpDown*>(Find(id));
    auto* buddy = qobject_cast<QLineEdit*>(Find(buddyId));
    if (!spin || !buddy) return;
    spin->Configure(buddy, low, high, accelerations);
    spin->setProperty("buddy", QVariant::fromValue<QObject*>(buddy));
}

void QtDialog::ComboSetImageList(int id, std::shared_ptr<ImageList> images) {
    auto list = std::dynamic_pointer_cast<QtImageList>(images);
    if (QComboBox* combo = Combo(id); combo && list) {
        // Call this before inserting items, as ComboInsert picks the icon at that moment and items
        // already present are not revisited.
        images_[id] = list;
        combo->setIconSize(list->size());
    }
}

void QtDialog::ComboReset(int id) {
    if (QComboBox* combo = Combo(id)) combo->clear();
}

// An image index outside the list, or a box without a list, gives an item without an icon; the
// separate image for the selected state is not used. `data` is stored with the item for
// ComboItemData.
void QtDialog::ComboInsert(int id, int index, const std::wstring& text, int image, int, const std::wstring& data) {
    QComboBox* combo = Combo(id);
    if (!combo) return;
    QIcon icon;
    if (auto it = images_.find(id); it != images_.end() && image >= 0 && image < it->second->count())
        icon = it->second->icons[static_cast<size_t>(image)];
    // Inserting must not move the selection onto the new item.
    const int selected = combo->currentIndex();
    // Qt puts an index of 0 or less first and one at or past the count last. It also selects the
    // first item put into an empty box, which the next line undoes; an existing selection Qt keeps
    // on its item by itself.
    combo->insertItem(index, icon, Q(text), Q(data));
    if (selected < 0) combo->setCurrentIndex(-1);
}

int QtDialog::ComboCount(int id) const {
    QComboBox* combo = Combo(id);
    return combo ? combo->count() : 0;
}

int QtDialog::ComboSelection(int id) const {
    QComboBox* combo = Combo(id);
    return combo ? combo->currentIndex() : -1;
}

// An index of -1 clears the selection.
void QtDialog::ComboSelect(int id, int index) {
    if (QComboBox* combo = Combo(id)) combo->setCurrentIndex(index);
}

int QtDialog::ComboFindExact(int id, const std::wstring& text) const {
    QComboBox* combo = Combo(id);
    return combo ? combo->findText(Q(text), Qt::MatchExactly | Qt::MatchCaseSensitive) : -1;
}

// An index without an item gives an empty text, so the result of ComboSelection can be passed on
// even when it is -1.
std::wstring QtDialog::ComboItemText(int id, int index) const {
    QComboBox* combo = Combo(id);
    return combo ? W(combo->itemText(index)) : L"";
}

std::wstring QtDialog::ComboItemData(int id, int index) const {
    QComboBox* combo = Combo(id);
    return combo ? W(combo->itemData(index).toString()) : L"";
}

void QtDialog::SetTimer(int timerId, int periodMs) {
    // A reference to the map's slot, so a new timer is stored by the assignment below. Calling
    // again with the same id restarts the existing timer with the new period and adds no second
    // connection.
    QTimer*& timer = timers_[timerId];
    if (!timer) {
        timer = new QTimer();
        QObject::connect(timer, &QTimer::timeout, [this, timerId] {
            if (!ended_) handler_.OnTimer(*this, timerId);
        });
    }
    timer->start(periodMs);
}

void QtDialog::KillTimer(int timerId) {
    // The timer is stopped but kept, since this may be called from within its own timeout.
    if (auto it = timers_.find(timerId); it != timers_.end()) it->second->stop();
}

void QtDialog::End(int result) {
    if (ended_) return;
    // Set before the window is touched, so that events caused by closing it no longer reach the
    // handler. Only the first call counts; later results are dropped.
    ended_ = true;
    result_ = result;
    for (auto& [id, timer] : timers_) timer->stop();
    if (!widget_) return;
    // done() leaves the modal loop in Exec. Otherwise hiding is enough: a modeless dialog's object
    // remains in dialogs_ until the system is destroyed, and a modal one ended in OnInitDialog has
    // not been shown yet.
    if (executing_)
        widget_->done(result);
    else
        widget_->hide();
}

int QtDialog::Exec() {
    // A handler may already have ended the dialog in OnInitDialog; then its result is returned and
    // no window appears.
    if (ended_ || !widget_) return result_;
    executing_ = true;
    widget_->exec();
    executing_ = false;
    return result_;
}

QtDialogSystem::QtDialogSystem(int& argc, char** argv) : metrics_(std::make_unique<QtMetrics>()) {
    // QApplication keeps the reference to argc, so argc and argv must outlive the application made
    // here.
    if (!QApplication::instance()) ownApp_ = std::make_unique<QApplication>(argc, argv);
    // The program ends by its quit code, not when its dialog is hidden.
    QApplication::setQuitOnLastWindowClosed(false);
}

QtDialogSystem::~QtDialogSystem() {
    // Widgets must be gone before the QApplication is, and ownApp_ is destroyed only after this
    // body has run.
    dialogs_.clear();
    metrics_.reset();
}

// Multiplies before dividing and drops the fraction, so 5 units across are 30 / 4 = 7 pixels.
// Edges are converted, not sizes: boxes that share an edge still meet, but 3 units wide is 4
// pixels from 0 and 5 pixels from 1.
Rect QtDialogSystem::ToPixels(const Rect& u) {
    auto x = [](int v) { return v * 6 / 4; };
    auto y = [](int v) { return v * 13 / 8; };
    return {x(u.left), y(u.top), x(u.right), y(u.bottom)};
}

QWidget* QtDialogSystem::Widget(DialogWindow& dialog) {
    auto* qt = dynamic_cast<QtDialog*>(&dialog);
    return qt ? qt->widget() : nullptr;
}

DialogWindow* QtDialogSystem::CreateModeless(const DialogTemplate& dialog, DialogHandler& handler) {
    // Stored before the handler runs. The vector may grow when the handler creates another dialog,
    // but the object behind the unique_ptr does not move.
    dialogs_.push_back(std::make_unique<QtDialog>(dialog, handler, nullptr, false));
    QtDialog* made = dialogs_.back().get();
    if (!made->widget()) {
        dialogs_.pop_back();
        return nullptr;
    }
    // The window is still hidden here and appears only with Show. The pointer is returned even if
    // the handler ends the dialog during this call.
    handler.OnInitDialog(*made);
    return made;
}

void QtDialogSystem::Show(DialogWindow& dialog) {
    auto* qt = dynamic_cast<QtDialog*>(&dialog);
    if (qt && qt->widget() && !qt->ended()) qt->widget()->show();
}

int QtDialogSystem::RunMessageLoop(IdleHandler* idle) {
    QMetaObject::Connection connection;
    // aboutToBlock is emitted when the dispatcher has run out of events and is about to wait. That
    // includes the nested loops of modal dialogs, so OnIdle can run while one is open.
    if (idle && QAbstractEventDispatcher::instance())
        connection = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                                      [idle] { idle->OnIdle(); });
    const int code = QApplication::exec();
    // The dispatcher can outlive this call, and the connection would otherwise keep calling a
    // handler that may be gone.
    QObject::disconnect(connection);
    return code;
}

void QtDialogSystem::PostQuit(int code) {
    // exit() has no effect while no loop is running. Queued, the call waits until one processes
    // it, so PostQuit also works before RunMessageLoop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

// The dialog lives only for this call. Returns -1 when there is no widget, and otherwise the
// result from Exec.
int QtDialogSystem::RunModal(const DialogTemplate& dialog, DialogHandler& handler, DialogWindow* owner) {
    QWidget* parent = owner ? Widget(*owner) : nullptr;
    auto modal = std::make_unique<QtDialog>(dialog, handler, parent, true);
    if (!modal->widget()) return -1;
    if (parent) {
        // Centred on its owner.
        const QRect area = parent->geometry();
        // Moved before OnInitDialog, so a handler that positions the dialog itself has the last
        // word.
        modal->widget()->move(area.center() - QPoint(modal->widget()->width() / 2, modal->widget()->height() / 2));
    }
    handler.OnInitDialog(*modal);
    return modal->Exec();
}

BitmapPtr QtDialogSystem::LoadBitmapFile(const std::wstring& path) {
    QImage image;
    // Naming the format means only BMP data is read, whatever the file's extension.
    if (!image.load(Q(path), "BMP")) return nullptr;
    return std::make_shared<QtBitmap>(std::move(image));
}

BitmapPtr QtDialogSystem::DefaultFlag() {
    QImage image(25, 16, QImage::Format_RGB32);
    image.fill(QColor(192, 192, 192));
    QPainter p(&image);
    p.setPen(QColor(128, 128, 128));
    // Width and height are one less than the image's because of the pen: this outlines all 25 x 16
    // pixels.
    p.drawRect(0, 0, 24, 15);
    p.end();
    return std::make_shared<QtBitmap>(std::move(image));
}

BitmapPtr QtDialogSystem::FlagMask() {
    QImage image(25, 16, QImage::Format_RGB32);
    // Black is 0, below the threshold in AddMasked, so this mask makes no pixel transparent and
    // the whole flag is drawn.
    image.fill(Qt::black);
    return std::make_shared<QtBitmap>(std::move(image));
}

// The initial size and growth step are not needed, as the list is a vector that grows by itself.
std::shared_ptr<ImageList> QtDialogSystem::CreateImageList(int width, int height, int, int) {
    return std::make_shared<QtImageList>(width, height);
}

HelpMetrics& QtDialogSystem::Metrics() { return *metrics_; }

void QtDialogSystem::ShowHelpBubble(DialogWindow& owner, const HelpBubbleLayout& layout) {
    auto* bubble = new HelpBubble(layout, Widget(owner));
    bubble->show();
    // Needs the bubble to be shown first; with the focus it receives the key press that closes it.
    bubble->setFocus(Qt::PopupFocusReason);
}

}  // namespace dlg
