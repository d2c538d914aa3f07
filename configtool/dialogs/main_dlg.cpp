/*
 * Backs the settings window: it reads the stored settings and the language offers, fills the
 * controls from them, and on OK takes the controls' values back, saves them and restarts the
 * service if its language changed. OnInitDialog must run before OnOK, because it records which
 * secrets could not be read and which language was stored, and OnOK decides by both. The interface
 * language is read before the list is loaded, since each entry is marked as current or not when it
 * is made.
 */
#include "configtool/dialogs/main_dlg.h"

#include <cwctype>
#include <filesystem>
#include <system_error>

#include "configtool/dialogs/dialog_icon.h"
#include "configtool/dialogs/resources.h"
#include "configtool/dialogs/restart_service_dlg.h"
#include "configtool/dialogs/service_control.h"
#include "foundation/paths/language_code.h"
#include "foundation/paths/settings_light.h"
#include "foundation/registry/mail_settings_save.h"
#include "foundation/registry/product.h"
#include "foundation/strings/str_file.h"
#include "foundation/strings/ts_text.h"
#include "platform/core/secure_wipe.h"
#include "platform/core/utf16.h"
#include "platform/fs/files.h"
#include "platform/registry/registry_api.h"
#include "platform/shell/shell.h"

namespace {

constexpr wchar_t kOfferPrefix[] = L"settings_";  // the pattern's fixed part, 9 characters
constexpr int kOfferPrefixLength = 9;
// As ".lan" takes 4 of these characters, a code can have at most 7.
constexpr int kMaxOfferTail = 11;                  // code, '.' and extension
constexpr std::uintmax_t kMaxFlagBytes = 1 << 20;  // far above any flag; a larger file is no flag

// Marks a text field before the settings are read, to tell "not read" from any stored text.
constexpr wchar_t kUnread[] = L"\x01<unread>\x01";

bool EndsWithNoCase(const CString& text, const wchar_t* tail) {
    const int n = static_cast<int>(std::wcslen(tail));
    return text.GetLength() >= n && text.Right(n).CompareNoCase(tail) == 0;
}

// Whether the MailService value `name` is there, read or not. When the key cannot be opened
// it may be, so the answer is yes.
bool ValueMayExist(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    DWORD size = 0;
    // No buffer is passed, since only the return code matters. Any error other than "not found"
    // counts as present, so that an unreadable secret is not mistaken for one that was never
    // stored.
    LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size);
    RegCloseKey(key);
    return rc != ERROR_FILE_NOT_FOUND;
}

// A signed decimal number as the dialog's data exchange reads it: blanks around it, an
// optional sign, digits, and nothing that overflows.
bool ParseInt(const std::wstring& text, int& value) {
    size_t at = 0, end = text.size();
    while (at < end && std::iswspace(text[at])) ++at;
    while (end > at && std::iswspace(text[end - 1])) --end;
    bool negative = false;
    if (at < end && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
    if (at == end) return false;
    long long n = 0;
    for (; at < end; ++at) {
        if (text[at] < L'0' || text[at] > L'9') return false;
        n = n * 10 + (text[at] - L'0');
        // Checking after each digit keeps n from overflowing however long the text is. 2147483648
        // still passes here because it is valid with a minus sign; the range check after the loop
        // refuses it without one.
        if (n > 0x80000000LL) return false;
    }
    n = negative ? -n : n;
    if (n > 0x7FFFFFFFLL || n < -0x80000000LL) return false;
    value = static_cast<int>(n);
    return true;
}

}  // namespace

// Cuts the program's path at its last slash: "/opt/tool/app" gives "/opt/tool", and a path without
// a slash gives the current folder.
std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring file(path, n);
    size_t slash = file.rfind(L'/');
    return slash == std::wstring::npos ? L"." : file.substr(0, slash);
}

CMainDlg::CMainDlg(dlg::DialogSystem& system, std::wstring programFolder)
    : system_(system), programFolder_(programFolder.empty() ? ProgramFolder() : std::move(programFolder)) {}

bool CMainDlg::OnInitDialog(dlg::DialogWindow& dialog) {
    CStrDlg<CMainDlg>::OnInitDialog(dialog);

    // These values replace any marker left after the read, so that a marker never reaches the
    // controls or the saved record.
    const MailSettings defaults = settings;
    settings.Password = kUnread;
    settings.Server = kUnread;
    settings.mbRead();
    // A marker still in place means the value was not read. That may just mean it is not stored,
    // so the flag is set only when the value may exist.
    passwordUnread_ = settings.Password == kUnread && ValueMayExist(L"Password");
    serverUnread_ = settings.Server == kUnread && ValueMayExist(L"Server");
    if (settings.Password == kUnread) settings.Password = defaults.Password;
    if (settings.Server == kUnread) settings.Server = defaults.Server;

    user = settings.User;
    password = settings.Password;
    pollInterval = static_cast<int>(settings.PollInterval);
    language = settings.Language;
    server = settings.Server;
    // Kept apart from language, which mvReadUiLanguage overwrites with the user's interface
    // language; OnOK compares the final choice with this one.
    serviceLanguage = settings.Language;

    mvReadUiLanguage();
    mvLoadLanguageList();
    mvFillLanguageCombo(dialog);

    dialog.Center();
    if (HICON big = LoadDialogIcon(L"PNG_INBOX", 3)) dialog.SetIcon(true, big);
    if (HICON small = LoadDialogIcon(L"PNG_INBOX", 3)) dialog.SetIcon(false, small);

    dialog.SetItemText(IDC_USER, user.GetString());
    {
        // The readable copy has its own block, so that it is wiped as soon as the control has been
        // given the text.
        std::wstring shown(password.GetString(), static_cast<size_t>(password.GetLength()));
        platform::WipeOnExit wipeShown(shown);
        dialog.SetItemText(IDC_PASSWORD, shown);
    }
    dialog.SetItemText(IDC_POLLINTERVAL, std::to_wstring(pollInterval));
    // The position is passed as the low 16 bits of the interval; for 1 to 3600 the mask changes
    // nothing.
    dialog.SetUpDown(IDC_POLLSPIN, IDC_POLLINTERVAL, kMinInterval, kMaxInterval, pollInterval & 0xFFFF,
                     {{0, 1}, {2, 10}, {3, 15}, {4, 50}});
    return true;
}

void CMainDlg::OnCommand(dlg::DialogWindow& dialog, int id) {
    if (id == dlg::IDOK)
        OnOK(dialog);
    else if (id == dlg::IDCANCEL)
        mvCancel(dialog);
}

void CMainDlg::OnHelp(dlg::DialogWindow& dialog, const dlg::HelpRequest& request) {
    OnHelpRequest(system_, dialog, request);
}

void CMainDlg::mvCancel(dlg::DialogWindow& dialog) {
    dialog.ComboReset(IDC_LANGUAGE);
    dialog.End(dlg::IDCANCEL);
    system_.PostQuit(2);
}

void CMainDlg::mvReadUiLanguage() {
    wchar_t data[10] = {};  // 20 bytes: at most 9 characters and the terminator
    DWORD size = sizeof data, type = REG_NONE;
    // Set before the query, so that a missing, too long or invalid value leaves GB in place.
    language = L"GB";
    if (SHGetValueW(HKEY_CURRENT_USER, kProductKeyPath, L"Language", &type, data, &size) != ERROR_SUCCESS) return;
    std::wstring text = platform::RegStringText(data, size);
    // A code names files and goes to the service, so only a plain one is taken.
    if (text.size() <= 9 && IsValidLanguageCode(text)) language = text;
}

void CMainDlg::mvLoadLanguageList() {
    SettingsLight locations;
    const CString folder = locations.moGetLocation(4);
    if (folder.IsEmpty()) return;
    std::error_code error;
    // With the error_code overload, a folder that cannot be opened gives an empty list instead of
    // an exception.
    std::filesystem::directory_iterator it(platform::NarrowPath(folder.GetString()), error), end;
    for (; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const CString name(it->path().filename().string().c_str());
        if (name.GetLength() <= kOfferPrefixLength || name.Left(kOfferPrefixLength).CompareNoCase(kOfferPrefix) != 0 ||
            !EndsWithNoCase(name, L".lan"))
            continue;
        const CString tail = name.Mid(kOfferPrefixLength);
        if (tail.GetLength() > kMaxOfferTail) continue;  // a code this long is skipped, never cut
        // The .lan ending guarantees a dot. The code is what precedes the first one:
        // "settings_GB.lan" has the tail "GB.lan" and the code "GB".
        const int dot = tail.Find(L'.');
        const CString code = tail.Left(dot);
        if (!IsValidLanguageCode(code.GetString())) continue;

        dlg::BitmapPtr flag;
        const std::wstring flagPath = programFolder_ + L"/" + code.GetString() + L".bmp";
        std::error_code sizeError;
        // The size is checked before the bitmap is loaded. A missing, oversized or unloadable flag
        // falls back to the default one, because mvFillLanguageCombo dereferences the pointer.
        const auto bytes = std::filesystem::file_size(platform::NarrowPath(flagPath), sizeError);
        if (!sizeError && bytes <= kMaxFlagBytes) flag = system_.LoadBitmapFile(flagPath);
        if (!flag) flag = system_.DefaultFlag();

        StrFile offer;
        if (offer.miLoadFile((folder + name).GetString()) != 0) continue;
        const wchar_t* displayName = offer.mpoGetString(0, L"LangName");
        if (!displayName) continue;
        languages.push_back(LanguageEntry{displayName, flag, code, code.CompareNoCase(language) == 0});
    }
}

void CMainDlg::mvFillLanguageCombo(dlg::DialogWindow& dialog) {
    flagImages = system_.CreateImageList(25, 19, 5, 10);
    dialog.ComboSetImageList(IDC_LANGUAGE, flagImages);
    const dlg::BitmapPtr mask = system_.FlagMask();
    int current = -1;
    for (size_t i = 0; i < languages.size(); ++i) {
        const int image = flagImages->AddMasked(*languages[i].flag, *mask);
        // The code goes along as the item's data, and OnOK reads it back from the selected item,
        // so it needs no index into languages.
        dialog.ComboInsert(IDC_LANGUAGE, 0, languages[i].displayName.GetString(), image, image,
                           languages[i].code.GetString());
        if (languages[i].current) current = static_cast<int>(i);
    }
    // Every entry goes in at the top, so entry i ends up at n - 1 - i. Selecting by position
    // keeps two languages of the same name apart.
    if (current >= 0) dialog.ComboSelect(IDC_LANGUAGE, static_cast<int>(languages.size()) - 1 - current);
}

// A number that parses is written to interval even when it is out of range, so the caller may use
// it only after true.
bool CMainDlg::mbReadInterval(dlg::DialogWindow& dialog, int& interval) {
    std::wstring text;
    if (dialog.GetItemText(IDC_POLLINTERVAL, text) && ParseInt(text, interval) && interval >= kMinInterval &&
        interval <= kMaxInterval)
        return true;
    dialog.Beep();
    dialog.SetFocus(IDC_POLLINTERVAL);
    return false;
}

void CMainDlg::OnOK(dlg::DialogWindow& dialog) {
    std::wstring text;
    if (!dialog.GetItemText(IDC_USER, text)) {
        dialog.Beep();
        dialog.SetFocus(IDC_USER);
        return;
    }
    user = text;
    std::wstring typed;
    platform::WipeOnExit wipeTyped(typed);
    if (!dialog.GetItemText(IDC_PASSWORD, typed)) {
        dialog.Beep();
        dialog.SetFocus(IDC_PASSWORD);
        return;
    }
    password = CString(typed.c_str(), static_cast<int>(typed.size()));
    int interval = 0;
    if (!mbReadInterval(dialog, interval)) return;
    pollInterval = interval;

    const int selected = dialog.ComboSelection(IDC_LANGUAGE);
    // Without a selection, the interface language read when the dialog opened is used.
    if (selected >= 0) language = dialog.ComboItemData(IDC_LANGUAGE, selected);

    // Starting from a copy lets members that the dialog does not set keep their values, and
    // settings itself changes only after a successful save.
    MailSettings record = settings;
    record.User = user;
    record.Password = password;
    record.PollInterval = static_cast<DWORD>(pollInterval);
    record.Language = language;
    record.Server = server;
    // A stored secret that could not be read is kept unless a new password was typed: the
    // empty field shows nothing true about it.
    MailSettingsKeep keep;
    keep.password = passwordUnread_ && password.IsEmpty();
    keep.server = serverUnread_;
    if (!SaveMailSettings(record, keep)) {
        dialog.MessageBox(GetTsText(kTsSaveFailed, L"Failed to save settings!"), L"");
        return;
    }
    settings = record;

    // The comparison is with the stored service language, not the interface language. With the
    // service on GB and the interface on DE, OK restarts the service even if the user never
    // touched the picker.
    if (serviceLanguage.CompareNoCase(language) != 0) {
        const std::string bytes = platform::RegStringBytes(language.GetString());
        SHSetValueW(HKEY_CURRENT_USER, kProductKeyPath, L"Language", REG_SZ, bytes.data(),
                    static_cast<DWORD>(bytes.size()));
        ScmServiceControl service(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), kServiceName);
        RestartServiceDlg restart(system_, service);
        // The restart dialog is modal, so service stays alive for as long as it is used. Its
        // outcome is not looked at: the settings are already saved, and this dialog ends either
        // way.
        restart.miRun(&dialog);
    }

    dialog.ComboReset(IDC_LANGUAGE);
    dialog.End(dlg::IDOK);
    system_.PostQuit(1);
}
