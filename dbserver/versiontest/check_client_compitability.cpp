/*
 * Judges a database in two steps that mbCheck runs in order: its version against a fixed range,
 * then the client its SupportedSP demands against this one. The helpers parse the demand without
 * failing on odd text and build the refusal in the string manager's wording. A refusal is left in
 * `message`, to which moAddInstalledVersions can then append the versions that mbCheck kept.
 */
#include "dbserver/versiontest/check_client_compitability.h"

#include <climits>
#include <cwctype>
#include <string_view>

#include "platform/core/wformat.h"
#include "suite/lexicor/lexicor.h"

namespace {

constexpr wchar_t kRequiresNewerClient[] = L"Server version %d.%d.%d requires client version %d.%d.%d or later";
constexpr wchar_t kInstalledVersions[] = L"Client version installed: %d.%d.%d\nServer version installed: %d.%d.%d";
constexpr wchar_t kIncompatible[] = L"The program and the file vault are of incompatible versions";

const wchar_t* AdminText(unsigned id, const wchar_t* english) {
    return TSS_internal(id, L"TS", L"TesmiraAdmin", english);
}

// The string manager's text used as the format of the message: only when it takes the same
// arguments as the English text, else the English text; nothing when the manager gave none.
template <class... Args>
CString FormatAdminText(unsigned id, const wchar_t* english, const Args&... args) {
    // The manager may give null, and then the message part is empty. Otherwise its text is matched
    // against the English one, so a translation with other placeholders can't misread the
    // arguments.
    const wchar_t* text = AdminText(id, english);
    if (!text) return CString();
    return CString(platform::WFormatLocalised(text, english, args...));
}

// The leading decimal integer after optional white space and a sign; 0 when there is none,
// held at the limits of int when it does not fit.
int LeadingInteger(std::wstring_view text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    // One sign at most is consumed: "-5" gives -5, while "+-5" stops at the second sign and gives
    // 0.
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Holding the value one above INT_MAX keeps the multiplication from overflowing however
        // many digits follow, and still lets "-2147483648" come out exactly. "99999999999" ends as
        // INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

bool CCheckClientCompitability::mbCheck(int newVersion, int newPointRelease, const CString& newSupportedSp) {
    message.Empty();
    version = newVersion;
    pointRelease = newPointRelease;
    supportedSp = newSupportedSp;
    // The order matters: mbCompareVersions empties `message`, so running it after a failed range
    // check would wipe that refusal's text.
    return mbIsVersionSupported(newVersion) && mbCompareVersions(newSupportedSp, newVersion, newPointRelease);
}

bool CCheckClientCompitability::mbIsVersionSupported(int databaseVersion) {
    if (databaseVersion >= kLowestVersion && databaseVersion <= kHighestVersion) return true;
    const wchar_t* text = AdminText(184, kIncompatible);
    message = text ? text : L"";
    return false;
}

bool CCheckClientCompitability::mbCompareVersions(const CString& demanded, int databaseVersion,
                                                  int databasePointRelease) {
    message.Empty();
    const std::wstring_view text(demanded.GetString(), static_cast<size_t>(demanded.GetLength()));
    // Empty text, "abc" and "0.5" all give 0 here and so demand nothing.
    if (LeadingInteger(text) == 0) return true;

    int client = 0;
    int servicePack = 0;
    // "3500.1" splits into client 3500 and service pack 1; without a point the service pack stays
    // 0. Parsing of the second part stops at the next non-digit, so "3400.1.2" also gives 1.
    if (const size_t point = text.find(L'.'); point != std::wstring_view::npos) {
        client = LeadingInteger(text.substr(0, point));
        servicePack = LeadingInteger(text.substr(point + 1));
    } else {
        client = LeadingInteger(text);
    }
    if (client <= kClientVersion && servicePack <= kClientServicePack) return true;

    // Versions pack major and minor as major * 100 + minor: 3405 is shown as 34.5, and a demand of
    // "3510.2" as 35.10.2.
    message = FormatAdminText(182, kRequiresNewerClient, databaseVersion / 100, databaseVersion % 100,
                              databasePointRelease, client / 100, client % 100, servicePack);
    return false;
}

CString CCheckClientCompitability::moAddInstalledVersions() {
    // Each call appends again, so calling twice repeats the block. Before mbCheck has run, the
    // server's version shows as 0.0.0.
    message += L"\n\n";
    message += FormatAdminText(183, kInstalledVersions, kClientVersion / 100, kClientVersion % 100, kClientServicePack,
                               static_cast<int>(version / 100), static_cast<int>(version % 100),
                               static_cast<int>(pointRelease));
    return message;
}
