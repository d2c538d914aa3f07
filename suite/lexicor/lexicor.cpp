/*
 * Answers text requests from a small constant table when section and source match exactly; other
 * requests get the caller's default.
 */
#include "suite/lexicor/lexicor.h"

#include <cwchar>

namespace {

struct AdminText {
    unsigned id;
    const wchar_t* text;
};

constexpr AdminText kAdminTexts[] = {
    {182, L"Server version %d.%d.%d requires client version %d.%d.%d or later"},
    {183, L"Client version installed: %d.%d.%d\nServer version installed: %d.%d.%d"},
    {184, L"The program and the file vault are of incompatible versions"},
};

// Section and source may be null, which wcscmp does not allow.
bool Is(const wchar_t* text, const wchar_t* expected) { return text && std::wcscmp(text, expected) == 0; }

}  // namespace

const wchar_t* TSS_internal(unsigned id, const wchar_t* section, const wchar_t* source, const wchar_t* defaultText) {
    if (Is(section, L"TS") && Is(source, L"TesmiraAdmin")) {
        for (const AdminText& entry : kAdminTexts)
            if (entry.id == id) return entry.text;
    }
    // An id outside the table, such as 185, also ends here.
    return defaultText;
}
