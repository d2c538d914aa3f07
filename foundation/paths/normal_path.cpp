/*
 * Accepts or refuses a path by its text alone, without touching the file system or repairing
 * anything.
 */
#include "foundation/paths/normal_path.h"

bool IsAbsoluteNormalPath(std::wstring_view path) {
    if (path.empty() || path.front() != L'/') return false;
    for (wchar_t c : path)
        if (c < 0x20 || c == 0x7F) return false;
    if (path == L"/") return true;
    size_t start = 1;
    while (true) {
        const size_t end = path.find(L'/', start);
        const std::wstring_view component = path.substr(start, end == std::wstring_view::npos ? end : end - start);
        // A trailing separator ends up here as well: for "/a/" the last start equals the length,
        // which gives an empty component.
        if (component.empty() || component == L"." || component == L"..") return false;
        if (end == std::wstring_view::npos) return true;
        start = end + 1;
    }
}
