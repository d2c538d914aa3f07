/*
 * Turns HRESULTs and Win32 error numbers into message texts. An HRESULT is tried against the table
 * of plain rows first, then against the few codes with composed or differently stored texts, then
 * against two number ranges, and last it goes to the system's own message. The localised texts
 * come through one lookup, which returns the English text its caller passed in whenever the
 * component cannot deliver. Win32 numbers take a separate, shorter path straight to the system's
 * message tables.
 */
#include "foundation/errors/error_texts.h"

#include "foundation/errors/error_code_table.h"
#include "foundation/errors/string_table_interface.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_error.h"
#include "platform/core/wformat.h"
#include "platform/core/winerror.h"
#include "platform/sysmsg/format_message.h"

namespace {

constexpr const wchar_t* kErrorFile = L"ZelInterface";
constexpr const wchar_t* kErrorSection = L"ErrorCodes";
constexpr const wchar_t* kProduct = L"VELTRANO VLT";

// Both ends belong to the range; their low 16 bits run from 12000 to 12192, the numbers that
// GetWinInetErrorText switches on.
constexpr uint32_t kWinInetFirst = 0x80072EE0;
constexpr uint32_t kWinInetLast = 0x80072FA0;
constexpr uint32_t kRevisionControlFirst = 0x80040432;
constexpr uint32_t kRevisionControlEnd = 0x800404C5;  // first code after the range

// Releases the component however the lookup ends.
struct Released {
    // Holds the one reference that the creation gave out; the destructor returns it even when
    // building a _bstr_t raises midway.
    IUnknown* object;
    ~Released() {
        if (object) object->Release();
    }
};

// Makes a _bstr_t of a literal so that + can join the pieces; two bare literals cannot be added.
_bstr_t Text(const wchar_t* s) { return _bstr_t(s); }

// Two separate lookups with fixed line breaks between them. Each falls back on its own, so one
// piece may be localised and the other English; the version list itself is not localised.
_bstr_t SqlServerVersionText() {
    return GetLocalizedText(183, L"The SQL Server version is not supported by Tesmira.", kErrorFile, kErrorSection) +
           Text(L"\n\n") + GetLocalizedText(196, L"Supported versions:", kErrorFile, kErrorSection) +
           Text(L"\n  SQL Server 2019 or later.\n  For SQL Server 2019 Cumulative Update 22 or later.");
}

// One localised heading, then one line per version. The loop empties the local list from the head,
// which keeps the order of FillMinOsVersions, and its IsEmpty test keeps RemoveHead from raising
// on an empty list.
_bstr_t OsVersionText() {
    _bstr_t text = GetLocalizedText(
        274, L"The operating system version is not supported\nThe following is the minimum requirement:", kErrorFile,
        kErrorSection);
    Lst<_bstr_t> versions;
    FillMinOsVersions(versions);
    while (!versions.IsEmpty()) text += Text(L"\n") + versions.RemoveHead();
    return text;
}

}  // namespace

_bstr_t GetLocalizedText(int stringId, const wchar_t* english, const wchar_t* file, const wchar_t* section) {
    IStringTableServer* server = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StringTableServer, nullptr, CLSCTX_INPROC_SERVER, IID_IStringTableServer,
                                reinterpret_cast<void**>(&server))) ||
        !server)
        return Text(english);
    // Declared before the strings below, so it is destroyed after them and on each return path
    // from here on.
    Released release{server};
    _bstr_t product(kProduct);
    _bstr_t fileName(file);
    // Anything but S_OK counts as a failure here, including other success codes, which a FAILED
    // test would let through.
    if (server->Open(product, fileName) != S_OK) return Text(english);
    _bstr_t sectionName(section);
    BSTR found = nullptr;
    // The component's result is not looked at: a null text is its "none".
    server->GetString(stringId, sectionName, &found);
    if (!found) return Text(english);
    // Passing false hands the BSTR over without copying it: the returned object frees it, while a
    // copy would leave the original unfreed.
    return _bstr_t(found, false);
}

_bstr_t GetDbErrorText(HRESULT code) {
    switch (static_cast<uint32_t>(code)) {
    case 0x80040220:
        return GetLocalizedText(
            207, L"The VELTRANO VLT Database Server cannot be found.\nMake Sure the service is installed and started.",
            L"Database", L"Error Messages");
    case 0x80040222:
        return GetLocalizedText(209, L"The ODBC data source was not found.", L"Database", L"Error Messages");
    default:
        return _bstr_t();
    }
}

_bstr_t GetWinInetErrorText(HRESULT code) {
    // The facility and severity bits are dropped: 0x80072EE7 gives 0x2EE7 = 12007, the unresolved
    // server name.
    const int number = static_cast<int>(static_cast<uint32_t>(code) & 0xFFFF);
    switch (number) {
    case 12007: return Text(L"The server name could not be resolved.");
    case 12029: return Text(L"The attempt to connect to the server failed.");
    case 12030: return Text(L"The connection with the server has been terminated.");
    case 12031: return Text(L"The connection with the server has been reset.");
    case 12163: return Text(L"The Internet connection has been lost");
    default: return _bstr_t(std::wstring_view(platform::WFormat(L"A WinINet error occured (code=%d).", number)));
    }
}

// The order decides which text wins: a table row comes before the switch, and the switch before
// the ranges, so a row added for a code inside a range replaces the range's text.
_bstr_t& GetErrorCodeText(HRESULT code, _bstr_t& text) {
    const uint32_t u = static_cast<uint32_t>(code);
    if (const ErrorCodeRow* row = FindErrorCodeRow(code)) {
        text = GetLocalizedText(row->stringId, row->english, kErrorFile, kErrorSection);
        return text;
    }
    switch (u) {
    case 0x80040220:
    case 0x80040222:
        text = GetDbErrorText(code);
        return text;
    case 0x8004027C:
        text = SqlServerVersionText();
        return text;
    case 0x8004027D:
        text = Text(L"E_ZEL_GET_ZELFORMATROUTER");
        return text;
    case 0x800402D3:
        text = OsVersionText();
        return text;
    case 0x80040312:
        text = GetLocalizedText(388, L"VELTRANO file is updated for compatibility with the Hexaplane platform.",
                                L"RefDlg", L"TS");
        return text;
    default:
        break;
    }
    if (u >= kWinInetFirst && u <= kWinInetLast) {
        text = GetWinInetErrorText(code);
    } else if (u >= kRevisionControlFirst && u < kRevisionControlEnd) {
        // The number shown counts from the start of the range: 0x80040435 gives error 3, and the
        // last code, 0x800404C4, gives 146.
        text = _bstr_t(std::wstring_view(platform::WFormat(L"Archive server revision control error %d (0x0%X)",
                                                           static_cast<int>(u - kRevisionControlFirst), u)));
    } else {
        // The system's text without its final line end, or the COM support classes' fallbacks.
        text = Text(_com_error(code).ErrorMessage());
    }
    return text;
}

std::wstring GetErrorText(HRESULT code) {
    _bstr_t text;
    GetErrorCodeText(code, text);
    return std::wstring(text.view());
}

std::wstring GetSystemErrorText(DWORD number) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, hence the pointer's address in place of a buffer and the
    // LocalFree below. Inserts are ignored because no arguments are passed for placeholders such
    // as %1.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, number, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text;
    // A count of 0 means that no text was found, and the result stays empty; otherwise the count
    // excludes the terminator.
    if (n && buffer) text.assign(buffer, n);
    LocalFree(buffer);
    return text;
}

void FillMinOsVersions(Lst<_bstr_t>& versions) {
    versions.AddTail(Text(L"Windows XP Service Pack 2"));
    versions.AddTail(Text(L"Windows Server 2003 Service Pack 1"));
}
