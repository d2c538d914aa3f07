/*
 * Replaces the window system by keeping each dialog as a list of control records and by running
 * scripted steps and timer ticks in place of a message loop. MemoryDialogSystem makes a dialog,
 * stores it in `dialogs`, which owns it, and then lets the handler fill it in OnInitDialog. Test
 * actions such as Press and Tick go to the handler, whose replies come back through the
 * DialogWindow methods and change the record found by control id. An ended dialog stays in
 * `dialogs`, so its texts and result can still be read.
 */
#include "configtool/ui/memory_dialog_system.h"

#include <cstdint>
#include <fstream>

#include "platform/fs/files.h"

namespace dlg {

// System and handler are held by reference and must outlive the dialog; the template is copied.
MemoryDialog::MemoryDialog(MemoryDialogSystem& system, const DialogTemplate& tmpl, DialogHandler& handler)
    : system_(system), tmpl_(tmpl), handler_(handler), caption_(tmpl.caption) {
    // The values follow the field order of Control, so moving a field there means changing this
    // list. The -1 is the selection: nothing chosen.
    for (const ControlTemplate& c : tmpl.controls) controls_.push_back(Control{c, c.text, {}, -1, nullptr, 0, 0, 0, 0, {}});
}

MemoryDialog::Control* MemoryDialog::Find(int id) {
    for (Control& c : controls_)
        if (c.tmpl.id == id) return &c;
    return nullptr;
}

const MemoryDialog::Control* MemoryDialog::FindConst(int id) const {
    for (const Control& c : controls_)
        if (c.tmpl.id == id) return &c;
    return nullptr;
}

// Bypasses textLog_, so the log keeps the SetItemText calls apart from what the test typed. The
// handler is not told.
void MemoryDialog::Type(int id, const std::wstring& text) {
    if (Control* c = Find(id)) c->text = text;
}

// The id is not looked up among the controls, so IDCANCEL works in a dialog without such a button.
void MemoryDialog::Press(int id) {
    if (!ended_) handler_.OnCommand(*this, id);
}

void MemoryDialog::Pick(int comboId, int index) { ComboSelect(comboId, index); }

void MemoryDialog::AskHelp(int ctrlId, Point mouse, int contextType) {
    if (!ended_) handler_.OnHelp(*this, HelpRequest{contextType, ctrlId, mouse});
}

// A timer that was never set or has been killed gives no call.
void MemoryDialog::Tick(int timerId) {
    if (!ended_ && timers_.count(timerId)) handler_.OnTimer(*this, timerId);
}

std::vector<ChildWindow> MemoryDialog::Children() const {
    std::vector<ChildWindow> children;
    for (const Control& c : controls_) children.push_back(ChildWindow{c.tmpl.className, c.text, c.tmpl.id});
    return children;
}

// The index is the position in Children(), which keeps template order, so controls that share an
// id can still be told apart.
void MemoryDialog::SetChildText(size_t index, const std::wstring& text) {
    if (index < controls_.size()) controls_[index].text = text;
}

// `text` keeps its old value when the id is unknown, so the caller must look at the result.
bool MemoryDialog::GetItemText(int id, std::wstring& text) const {
    const Control* c = FindConst(id);
    if (!c) return false;
    text = c->text;
    return true;
}

void MemoryDialog::SetItemText(int id, const std::wstring& text) {
    if (Control* c = Find(id)) {
        c->text = text;
        textLog_.emplace_back(id, text);
    }
}

void MemoryDialog::MessageBox(const std::wstring& text, const std::wstring& caption) {
    system_.messageBoxes.push_back(MemoryMessageBox{text, caption, caption_});
}

void MemoryDialog::SetUpDown(int id, int buddyId, int low, int high, int position,
                             const std::vector<std::pair<int, int>>& accelerations) {
    if (Control* c = Find(id)) {
        c->buddy = buddyId;
        c->low = low;
        c->high = high;
        c->position = position;
        c->accelerations = accelerations;
    }
}

void MemoryDialog::ComboSetImageList(int id, std::shared_ptr<ImageList> images) {
    if (Control* c = Find(id)) c->images = std::move(images);
}

void MemoryDialog::ComboReset(int id) {
    if (Control* c = Find(id)) {
        c->items.clear();
        c->selection = -1;
    }
}

void MemoryDialog::ComboInsert(int id, int index, const std::wstring& text, int image, int /*selectedImage*/,
                               const std::wstring& data) {
    Control* c = Find(id);
    if (!c) return;
    // An index outside 0 to the count, such as -1, appends.
    if (index < 0 || index > static_cast<int>(c->items.size())) index = static_cast<int>(c->items.size());
    c->items.insert(c->items.begin() + index, Control::Item{text, image, data});
    // Keeps the same item selected when another goes in at or before it: with selection 2,
    // inserting at 1 makes it 3. An empty selection (-1) stays, as index is at least 0 here.
    if (c->selection >= index) ++c->selection;
}

int MemoryDialog::ComboCount(int id) const {
    const Control* c = FindConst(id);
    return c ? static_cast<int>(c->items.size()) : 0;
}

int MemoryDialog::ComboSelection(int id) const {
    const Control* c = FindConst(id);
    return c ? c->selection : -1;
}

// An index outside the list clears the selection: with 3 items, 2 is kept and 3 becomes -1.
void MemoryDialog::ComboSelect(int id, int index) {
    Control* c = Find(id);
    if (c) c->selection = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
}

int MemoryDialog::ComboFindExact(int id, const std::wstring& text) const {
    const Control* c = FindConst(id);
    if (!c) return -1;
    for (size_t i = 0; i < c->items.size(); ++i)
        if (c->items[i].text == text) return static_cast<int>(i);
    return -1;
}

std::wstring MemoryDialog::ComboItemText(int id, int index) const {
    const Control* c = FindConst(id);
    return c && index >= 0 && index < static_cast<int>(c->items.size()) ? c->items[index].text : L"";
}

std::wstring MemoryDialog::ComboItemData(int id, int index) const {
    const Control* c = FindConst(id);
    return c && index >= 0 && index < static_cast<int>(c->items.size()) ? c->items[index].data : L"";
}

// The object is not destroyed here, so a handler can go on using the dialog after this call.
void MemoryDialog::End(int result) {
    ended_ = true;
    result_ = result;
    timers_.clear();
}

// An empty std::function would throw when RunModal calls it, hence a callable that does nothing.
MemoryDialogSystem::MemoryDialogSystem() : waitForTick([](int) {}) {}
MemoryDialogSystem::~MemoryDialogSystem() = default;

DialogWindow* MemoryDialogSystem::CreateModeless(const DialogTemplate& dialog, DialogHandler& handler) {
    if (failCreate) return nullptr;
    // Stored before OnInitDialog runs, so Last() already finds it there. The unique_ptr keeps its
    // address steady when later dialogs make the vector grow.
    dialogs.push_back(std::make_unique<MemoryDialog>(*this, dialog, handler));
    MemoryDialog* made = dialogs.back().get();
    handler.OnInitDialog(*made);
    made->opened_ = true;
    return made;
}

// Idle work comes before each step and once more when the script has run out: two steps without a
// quit give three idle calls and -1. A quit posted by OnIdle does not hold back that turn's step.
int MemoryDialogSystem::RunMessageLoop(IdleHandler* idle) {
    for (size_t turn = 0; !quitPosted_; ++turn) {
        if (idle) {
            ++idleCalls_;
            idle->OnIdle();
        }
        if (turn >= script.size()) return -1;
        script[turn](*this);
    }
    return quitCode_;
}

// The first code stands. The flag is not reset, so a later RunMessageLoop returns that code at
// once.
void MemoryDialogSystem::PostQuit(int code) {
    if (quitPosted_) return;
    quitPosted_ = true;
    quitCode_ = code;
}

// A handler that ends the dialog in OnInitDialog skips the loop. Otherwise OnTimer has to end it
// or kill its timers for the loop to finish.
int MemoryDialogSystem::RunModal(const DialogTemplate& dialog, DialogHandler& handler, DialogWindow*) {
    if (failCreate) return -1;
    dialogs.push_back(std::make_unique<MemoryDialog>(*this, dialog, handler));
    MemoryDialog& made = *dialogs.back();
    handler.OnInitDialog(made);
    made.opened_ = true;
    // The dialog's timers drive it; a dialog left without a timer would wait for the user,
    // whom this layer does not have, so it counts as hung.
    while (!made.ended()) {
        if (made.timers().empty()) return -1;
        // The map is ordered by id, so the lowest armed id is ticked, whatever the periods.
        auto [id, period] = *made.timers().begin();
        waitForTick(period);
        made.Tick(id);
    }
    return made.result();
}

// Reads the first 26 bytes and no pixels; a missing or shorter file gives null.
BitmapPtr MemoryDialogSystem::LoadBitmapFile(const std::wstring& path) {
    std::ifstream file(platform::NarrowPath(path), std::ios::binary);
    unsigned char header[26] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return nullptr;
    if (header[0] != 'B' || header[1] != 'M') return nullptr;
    // Joins four bytes, lowest first. The top byte is shifted as unsigned to keep it out of an
    // int's sign bit: F0 FF FF FF gives -16.
    auto le32 = [&](int at) {
        return static_cast<int32_t>(header[at] | header[at + 1] << 8 | header[at + 2] << 16 |
                                    static_cast<uint32_t>(header[at + 3]) << 24);
    };
    int32_t w = le32(18), h = le32(22);
    // A BMP stored top row first has a negative height, so -16 counts as 16.
    if (h < 0) h = -h;
    if (w <= 0 || h == 0 || w > 4096 || h > 4096) return nullptr;
    return std::make_shared<MemoryBitmap>(w, h, path);
}

BitmapPtr MemoryDialogSystem::DefaultFlag() { return std::make_shared<MemoryBitmap>(25, 16, L""); }
BitmapPtr MemoryDialogSystem::FlagMask() { return std::make_shared<MemoryBitmap>(25, 16, L"mask"); }

std::shared_ptr<ImageList> MemoryDialogSystem::CreateImageList(int, int, int, int) {
    return std::make_shared<MemoryImageList>();
}

void MemoryDialogSystem::ShowHelpBubble(DialogWindow&, const HelpBubbleLayout& layout) { bubbles.push_back(layout); }

// Returns the new image's index, 0 for the first. A bitmap of another class is recorded as "?",
// and the mask is not recorded.
int MemoryImageList::AddMasked(const Bitmap& image, const Bitmap&) {
    const auto* bitmap = dynamic_cast<const MemoryBitmap*>(&image);
    sources.push_back(bitmap ? bitmap->source() : L"?");
    return count() - 1;
}

}  // namespace dlg
