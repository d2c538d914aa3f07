#pragma once
// A normalised file-system path (POSIX form, '/' as separator) with the operations the mail
// retry cache needs. A Path is a plain value owned by its user; no call changes the process's
// current directory, so Paths may be used on any thread.
#include <cstdint>

#include "platform/atl/cstring.h"

// The empty base of the system's own value classes.
class CObject {
public:
    virtual ~CObject() = default;
};

class Path : public CObject {
public:
    explicit Path(const wchar_t* text);
    ~Path() override = default;

    // Runs of '/' become one, and a trailing '/' is dropped; a leading '/' stays, so "/" and
    // every absolute path stay absolute. '\' is an ordinary character of a name. "" stays "".
    static CString moNormalize(const wchar_t* text);

    // Makes every missing directory of the path. False for an empty path, when the first
    // component does not exist as a directory, or at the first component that is missing and
    // cannot be made or that exists as something other than a directory; directories made
    // before that stay.
    bool mbCreateDirectories() const;

    // The path is an existing directory the process may enter.
    bool mbCanEnter() const;

    // Component iterator: position starts at 0. A leading "/" is its own first component; then
    // each name between separators. False once the position is negative or at the end.
    bool mbNextComponent(CString& component, int& position) const;

    // The file name without folder and extension, cut to 255 UTF-16 units.
    CString moGetFileTitle() const;

    // <path>/<prefix><counter in lower-case hex>.<extension> for the first counter from 0 whose
    // name does not exist; "" when the path is not a directory that can be entered or the first
    // kMaxUniqueNameCandidates names all exist. Nothing is created: the caller creates the
    // file exclusively and asks again when it lost a race.
    static constexpr uint32_t kMaxUniqueNameCandidates = 65536;
    CString moUniqueFileName(const wchar_t* prefix, const wchar_t* extension) const;

    const CString& text() const { return path_; }

private:
    CString path_;
};
