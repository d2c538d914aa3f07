/*
 * Writes a header as readable text for diagnosis. The stream operator prints the operation, then
 * picks further fields by operation code and, for a fetch, by kind; DateText supplies the one
 * value that needs a calendar calculation. The header is only read.
 */
#include <cmath>
#include <ctime>
#include <cwchar>
#include <ostream>

#include "foundation/header/header.h"
#include "foundation/util/guid_to_string.h"

namespace {

// An OLE Automation date as the locale's date and time ("%c"); empty outside the years 100 to
// 9999 that such dates cover.
std::wstring DateText(DATE date) {
    // The range test comes before any conversion, because casting NaN, an infinity or a huge
    // double to an integer is undefined.
    if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return std::wstring();
    // The whole part carries the sign and the fraction is the time of day: -1.25 gives -1 and
    // 21600 seconds, which is 06:00 on 29 December 1899.
    double whole = std::trunc(date);
    // Before 30 December 1899 the fraction still counts forward from midnight.
    long long seconds = std::llround(std::fabs(date - whole) * 86400.0);
    long long days = static_cast<long long>(whole);
    // Rounding can reach a full day: a fraction of 0.999999 gives 86400 seconds, which must become
    // midnight of the next day.
    if (seconds >= 86400) {
        seconds -= 86400;
        days += 1;
    }
    // Days from 1899-12-30 to a civil date (the proleptic Gregorian calendar).
    long long z = days + 693899;  // days since 0000-03-01
    // An era is 400 years or 146097 days, and years start on 1 March so that a leap day comes
    // last. For day 0, z is 693899, era 4, doe 109511, yoe 299, doy 304 and mp 9, which gives 30
    // December 1899.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    std::tm parts{};
    parts.tm_year = static_cast<int>(year - 1900);
    parts.tm_mon = static_cast<int>(month - 1);
    parts.tm_mday = static_cast<int>(day);
    parts.tm_hour = static_cast<int>(seconds / 3600);
    parts.tm_min = static_cast<int>(seconds / 60 % 60);
    parts.tm_sec = static_cast<int>(seconds % 60);
    // 1899-12-30 was a Saturday.
    parts.tm_wday = static_cast<int>(((days % 7) + 7 + 6) % 7);
    wchar_t text[128];
    // A result that does not fit gives length 0, so the undefined buffer is not used and the text
    // is empty.
    size_t length = std::wcsftime(text, sizeof(text) / sizeof(text[0]), L"%c", &parts);
    return std::wstring(text, length);
}

}  // namespace

std::wostream& operator<<(std::wostream& stream, const CHeader& header) {
    try {
        const LONG op = header.operation;
        stream << L"Operation type:\t";
        if (LPCWSTR name = OperationName(op)) {
            stream << name;
        } else {
            stream << op << L" <no description>";
        }
        stream << std::endl;
        if (header.id != GUID_NULL) stream << L"GUID:\t" << static_cast<LPCWSTR>(GuidToString(header.id)) << std::endl;
        if (op < 5 || (op >= 7 && op <= 99)) {
            // Decimal output is restored at once, since the stream keeps its base and the sizes
            // and revisions below would otherwise come out in hex.
            stream << L"File ID:\t0x" << std::hex << header.fileId << std::dec << std::endl;
        }
        if (!header.vault.IsEmpty()) stream << L"Vault:\t" << static_cast<LPCWSTR>(header.vault) << std::endl;
        switch (op) {
            case Op_AddFile:
                stream << L"File size:\t" << header.fileSize << std::endl;
                break;
            case Op_PutFile:
                stream << L"Revision:\t" << header.revision << std::endl;
                stream << L"Fix mismatch:\t" << (header.fixMismatch ? L"Yes" : L"No") << std::endl;
                break;
            case Op_Rollback:
                stream << L"Revision:\t" << header.revision << std::endl;
                stream << L"Rollback:\t" << header.rollbackSteps << L" steps" << std::endl;
                break;
            case Op_GetFile:
                // A fetch of kind 4 is described by its date, one of another kind by its revision.
                if (header.kind == 4) {
                    stream << L"Datestamp:\t" << DateText(header.datestamp) << std::endl;
                } else {
                    stream << L"Revision:\t" << header.revision << std::endl;
                }
                break;
            default:
                break;
        }
    } catch (...) {
        // The dump is a diagnostic aid: a failing stream must not fail the caller.
    }
    return stream;
}
