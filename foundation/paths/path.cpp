/*
 * Normalises a path once, in the constructor, and builds the other operations on that text.
 * Directory creation walks the component iterator and extends the path name by name; the
 * unique-name search probes numbered candidates in the folder. Success is judged by what the file
 * system shows afterwards, not by the result of a creating call.
 */
#include "foundation/paths/path.h"

#include <string>

#include "platform/core/utf16.h"
#include "platform/core/wformat.h"
#include "platform/fs/files.h"

namespace {

constexpr size_t kMaxTitleUnits = 255;

// A path that is missing or cannot be queried counts as no directory.
bool IsDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Path::Path(const wchar_t* text) : path_(moNormalize(text)) {}

CString Path::moNormalize(const wchar_t* text) {
    std::wstring out;
    if (!text) return CString(L"");
    for (const wchar_t* p = text; *p; ++p) {
        if (*p == L'/' && !out.empty() && out.back() == L'/') continue;
        out.push_back(*p);
    }
    // The length test keeps the root: "//" has become "/" and must not turn into an empty path,
    // while "//a///b/" ends as "/a/b".
    if (out.size() > 1 && out.back() == L'/') out.pop_back();
    return CString(out.c_str());
}

bool Path::mbNextComponent(CString& component, int& position) const {
    std::wstring_view path(static_cast<const wchar_t*>(path_), static_cast<size_t>(path_.GetLength()));
    if (position < 0 || static_cast<size_t>(position) >= path.size()) return false;
    if (position == 0 && path[0] == L'/') {
        component = L"/";
        position = 1;
        return true;
    }
    size_t start = static_cast<size_t>(position);
    while (start < path.size() && path[start] == L'/') ++start;
    size_t end = path.find(L'/', start);
    if (end == std::wstring_view::npos) end = path.size();
    component = CString(std::wstring(path.substr(start, end - start)).c_str());
    // The position moves past the separator. For "/a/b" the calls give "/" with position 1, "a"
    // with 3 and "b" with 4, and the next call returns false.
    position = static_cast<int>(end < path.size() ? end + 1 : end);
    return true;
}

bool Path::mbCreateDirectories() const {
    if (path_.IsEmpty()) return false;
    int position = 0;
    CString component;
    if (!mbNextComponent(component, position)) return false;
    std::wstring built = static_cast<const wchar_t*>(component);
    // The first component is tested but not made: the root, or the first name of a relative path,
    // must already exist.
    if (!IsDirectory(built)) return false;
    while (mbNextComponent(component, position)) {
        if (component.IsEmpty()) continue;
        // A relative first component needs its separator too (the root already ends in one).
        if (built.back() != L'/') built += L'/';
        built += static_cast<const wchar_t*>(component);
        // The result of the creation is not looked at, because the test below decides: a directory
        // that another process made in between counts as success.
        if (GetFileAttributesW(built.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(built.c_str(), nullptr);
        if (!IsDirectory(built)) return false;
    }
    return true;
}

bool Path::mbCanEnter() const { return platform::CanEnterDirectory(static_cast<const wchar_t*>(path_)); }

CString Path::moGetFileTitle() const {
    std::wstring path = static_cast<const wchar_t*>(path_);
    // Without a separator rfind gives npos, and npos + 1 wraps to 0, so the whole text is the
    // name.
    std::wstring name = path.substr(path.rfind(L'/') + 1);
    // Only the last extension goes: "a.tar.gz" gives "a.tar", and ".profile" gives an empty title.
    // The loop below measures UTF-16 units but removes whole wide characters.
    if (size_t dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
    while (platform::Utf16Length(name) > kMaxTitleUnits) name.pop_back();
    return CString(name.c_str());
}

CString Path::moUniqueFileName(const wchar_t* prefix, const wchar_t* extension) const {
    if (!mbCanEnter()) return CString(L"");
    std::wstring dir = static_cast<const wchar_t*>(path_);
    if (dir.empty() || dir.back() != L'/') dir += L'/';
    // A folder crowded with the first candidates gets no name rather than a search that
    // costs a file-system look-up per name for minutes.
    for (uint32_t counter = 0; counter < kMaxUniqueNameCandidates; ++counter) {
        // The counter is printed in hex without padding: prefix "m", extension "eml" and counter
        // 31 give "m1f.eml".
        std::wstring name = platform::WFormat(L"%s%s%x.%s", dir.c_str(), prefix ? prefix : L"",
                                              counter, extension ? extension : L"");
        // Mode 0 asks only whether the name exists; a failing check is taken as a free name.
        if (_waccess(name.c_str(), 0) != 0) return CString(name.c_str());
    }
    return CString(L"");
}
