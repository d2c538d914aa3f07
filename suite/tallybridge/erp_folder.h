#pragma once
// The folders the ERP library works in, as a vault database names them, and the file-system
// steps on them. A folder is taken only when it is an absolute path that is, after every
// symbolic link in it has been followed, an existing directory that lies under one of the
// folder roots its caller names. It is then opened once (ErpFolder), and every later step
// (listing, reading, moving, making a subfolder, removing) works through that open folder, by
// one plain name at a time and without following a link at that name, so no rename or link
// above or inside the folder can redirect a step to another folder.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tallybridge {

// The resolved form of `configured` in `*resolved`, or false with the reason in `*error`
// (relative, missing, not a directory, cannot be examined, outside every root); `*resolved` is
// changed only on success. The resolved folder must be one of `roots` or lie below one, both
// taken as real paths (every link followed, no "." or "..") and compared component by
// component; a root that is not absolute or cannot be resolved counts for nothing, so with no
// usable root every folder is refused.
bool ResolveFolder(const std::wstring& configured, const std::vector<std::wstring>& roots, std::wstring* resolved,
                   std::wstring* error);

// `text` as a part of a file name: every character other than a letter, a digit, '-', '_'
// and '.' becomes '_', and a leading '.' does too, so the name stays in its folder and is
// never hidden. An empty text gives "_".
std::wstring FileNameStem(std::wstring_view text);

// One folder, opened once; its steps are those above. Error texts name the folder as it was
// opened and entries by their own names only. One thread at a time.
class ErpFolder {
public:
    enum class Entry { kRegularFile, kOther, kMissing, kUnknown };

    ErpFolder() = default;
    ~ErpFolder();
    ErpFolder(const ErpFolder&) = delete;
    ErpFolder& operator=(const ErpFolder&) = delete;

    // Opens `resolved` (a folder's real path, as ResolveFolder gives it) and makes sure that
    // what was opened is still the directory at that path: a folder renamed or replaced
    // between the check and the open is refused. False with the reason otherwise.
    bool mbOpen(const std::wstring& resolved, std::wstring* error);
    bool mbIsOpen() const { return fd_ >= 0; }

    // The names (not those that begin with '.') that match `mask`, a file-name pattern with
    // '*' and '?' whose letters match without regard to case, in ascending byte order of
    // their UTF-8 form. Entries of any type are listed. False with the reason when the folder
    // cannot be read or the mask is not one plain name.
    bool mbList(const std::wstring& mask, std::vector<std::wstring>* names, std::wstring* error) const;

    // What the entry `name` is, its link not followed (a link is kOther).
    Entry meExamine(const std::wstring& name) const;

    // Reads the regular file `name` whole, without following a link and without blocking on a
    // pipe or device; a file larger than `maxBytes` is refused before it is read. False with
    // the reason otherwise; `*tooLarge` (may be null) then tells whether the size was why.
    bool mbRead(const std::wstring& name, size_t maxBytes, std::string* bytes, std::wstring* error,
                bool* tooLarge = nullptr) const;

    // Moves the entry `name` (a link itself, never its target) into the subfolder `subfolder`,
    // made when missing and never reached through a link, under its own name or, when that is
    // taken, the first free "name.N"; the move is synced to disk. False with the reason.
    bool mbMoveInto(const std::wstring& name, const wchar_t* subfolder, std::wstring* error) const;

    // A path that reaches the opened folder itself, whatever has been renamed since, for
    // calls that take a path (e.g. "<it>/name" for a whole-file write); empty when not open.
    std::string moReachingPath() const;

    // Removes the regular files whose names platform::IsAtomicWriteTempName takes; the count removed.
    size_t muRemoveInterruptedWrites() const;

private:
    int fd_ = -1;
    std::wstring path_;
};

// Called before each step of an ErpFolder that names an entry (read, move), with the step's
// name ("read" or "move") and the entry, so a test can change the folder's surroundings
// between steps. Empty (the default): nothing is called.
void SetErpFolderStepHookForTesting(std::function<void(const char* step, const std::wstring& name)> hook);

}  // namespace tallybridge
