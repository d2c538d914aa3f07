/*
 * Supplies the pieces from which a test mail is put together: the mail settings are split and
 * decoded, the HTML body is built, and the mail objects are created. The text functions work on
 * their arguments alone, apart from the service texts and the computer name that the body looks
 * up. Object creation depends on one process-wide creator function: SetMailObjectCreator stores
 * it, and CreateMailObject asks for it at each call and uses the class registry when it is empty.
 */
#include "dbserver/cmdhandler/test_mail.h"

#include <utility>
#include <vector>

#include "foundation/strings/ts_text.h"
#include "foundation/util/split_string.h"
#include "platform/core/computer_name.h"
#include "platform/com/class_registry.h"
#include "platform/core/guid.h"

namespace {

// The function-local static is constructed on first use, so it does not depend on the
// initialisation order of other globals. The reference lets one function replace the creator that
// the other reads.
MailObjectCreator& InstalledCreator() {
    static MailObjectCreator creator;
    return creator;
}

// Decodes in a single pass, so decoded characters are not looked at again: "%253A" becomes "%3A"
// and not ":". A '%' that starts neither code is copied unchanged.
CString DecodeField(const std::wstring& field) {
    std::wstring out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field.compare(i, 3, L"%3A") == 0 || field.compare(i, 3, L"%3a") == 0) {
            out += L':';
            // Skips two characters of the code; the loop's own step skips the third.
            i += 2;
        } else if (field.compare(i, 3, L"%25") == 0) {
            out += L'%';
            i += 2;
        } else {
            out += field[i];
        }
    }
    return CString(out);
}

std::wstring Escaped(const CString& text) { return HtmlEscape(std::wstring_view(text.GetString(), text.GetLength())); }

}  // namespace

bool SplitSmtpSettings(const CString& settings, CString& mailServer, CString& senderAddress, CString& senderName) {
    std::vector<std::wstring> fields;
    // The split comes before the decoding, so a colon written as "%3A" stays inside its field.
    SplitString(std::wstring(settings.GetString(), settings.GetLength()), L':', fields);
    senderAddress.Empty();
    senderName.Empty();
    // On this way out mailServer keeps the caller's value, while the sender texts are already
    // empty.
    if (fields.size() < 5) return false;
    mailServer = DecodeField(fields[0]);
    // With five, six or more than seven fields the sender stays empty and the function still
    // returns true.
    if (fields.size() == 7) {
        senderAddress = DecodeField(fields[5]);
        senderName = DecodeField(fields[6]);
    }
    return true;
}

std::wstring HtmlEscape(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    // Works on the input character by character, so the '&' of a reference just written is not
    // escaped again: "a<b&c" gives "a&lt;b&amp;c".
    for (wchar_t c : text) {
        switch (c) {
            case L'&': out += L"&amp;"; break;
            case L'<': out += L"&lt;"; break;
            case L'>': out += L"&gt;"; break;
            case L'"': out += L"&quot;"; break;
            case L'\'': out += L"&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::wstring BuildTestMailBody(bool sqlFailed, const CString& sqlAccount, const CString& userName,
                               const CString& userRemark, const CString& userMail, const CString& vaultName,
                               const CString& localMachine, const CString& mailServer, DWORD pollInterval,
                               const CString& language) {
    // These pieces interlock: the text before the loop opens the first label cell, kCell moves
    // from label to value, and kRowEnd closes the row and opens the next label cell. kLastRowEnd
    // closes the table instead.
    static constexpr wchar_t kCell[] = L"</td><td><font face=\"Arial\" size=\"3\"><B>";
    static constexpr wchar_t kRowEnd[] = L"\n</B></td></tr><tr><td><font face=\"Arial\" size=\"3\">";
    static constexpr wchar_t kLastRowEnd[] = L"\n</B></td></tr></table><br><font face=\"Arial\" size=\"3\">";

    std::wstring body = L"<html><head><meta http-equiv=Content-Type content=\"text/html; charset=windows-1252\"></head>";
    body += L"\n<body bgcolor=\"#ffffcc\" style='tab-interval:.5in'>";
    body += L"\n<center><font face=\"Arial\" size=\"6\">\n";
    body += GetTsText(63, L"Veltrano VLT Notification");
    body += L"</font></center><br><hr><font face=\"Arial\" size=\"3\">";

    // Without a mail address the name stands as plain text; with one it becomes a mailto link.
    std::wstring user = userMail.IsEmpty() ? Escaped(userName)
                                           : L"<a href=\"mailto:" + Escaped(userMail) + L"\">" + Escaped(userName) + L"</a>";
    user += L" (" + Escaped(userRemark) + L")";
    // The user text is finished HTML with its parts already escaped; escaping it here would show
    // the link's tags as text.
    body += FormatTsText(64, L"User %s sent this test notification from the vault", user);
    body += L" " + Escaped(vaultName) + L". (" + GetTsText(65, L"Local machine") + L" " + Escaped(localMachine) + L".)";
    body += L"\n<br><br><table><col align=\"left\"><tr><td><font face=\"Arial\" size=\"3\">";

    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // The size passed in counts the terminating NUL. If the call fails, the cell stays empty and
    // the mail is still built.
    DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(computer, &computerSize)) computer[0] = L'\0';
    const std::pair<std::wstring, std::wstring> rows[] = {
        {GetTsText(66, L"E-mail server:"), Escaped(mailServer)},
        {GetTsText(67, L"Server hosting database service:"), Escaped(CString(computer))},
        {GetTsText(68, L"Database service polling interval:"),
         platform::WFormat(L"%d", static_cast<int>(pollInterval))},
        {GetTsText(69, L"Database service language:"), Escaped(language)},
        {GetTsText(70, L"Database service SQL-account:"), Escaped(sqlAccount)},
    };
    // For the fifth row i + 1 equals the row count, which selects kLastRowEnd.
    for (size_t i = 0; i < std::size(rows); ++i)
        body += rows[i].first + kCell + rows[i].second + (i + 1 < std::size(rows) ? kRowEnd : kLastRowEnd);

    body += sqlFailed ? GetTsText(72, L"The e-mail configuration is not working correctly. The service is unable to "
                                      L"connect to the SQL Server account.")
                      : GetTsText(71, L"The e-mail configuration is working correctly.");
    body += L"<o:p></o:p></span></p></body></html>";
    return body;
}

HRESULT CreateMailObject(const wchar_t* classText, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    CLSID clsid{};
    if (HRESULT hr = CLSIDFromString(classText, &clsid); FAILED(hr)) return hr;
    // An installed creator takes over completely: its result is returned as it is, with no second
    // try through the registry.
    if (const MailObjectCreator& creator = InstalledCreator()) return creator(clsid, iid, object);
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
}

// The replacement takes no lock, so it must not overlap with a CreateMailObject call on another
// thread.
void SetMailObjectCreator(MailObjectCreator creator) { InstalledCreator() = std::move(creator); }
