#pragma once
// The folders the ERP library works in, as a vault database names them, and the file-system
// steps on them. A folder is taken only when it is an absolute path that is, after every
// symbolic link in it has been followed, an existing directory that lies under one of the
// folder roots its caller names; its files are then reached through that resolved path and
// never through a link inside it.
#include <cstddef>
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

// The names in `folder` (not those that begin with '.') that match `mask`, a file-name
// pattern with '*' and '?' whose letters match without regard to case, in ascending byte
// order of their UTF-8 form. Entries of any type are listed: the caller decides what it
// takes. False with the reason when the folder cannot be read.
bool ListMatchingNames(const std::wstring& folder, const std::wstring& mask, std::vector<std::wstring>* names,
                       std::wstring* error);

// Reads the regular file `name` of `folder` whole, without following a symbolic link and
// without blocking on a pipe or device; a file larger than `maxBytes` is refused before it is
// read. False with the reason otherwise.
bool ReadFolderFile(const std::wstring& folder, const std::wstring& name, size_t maxBytes, std::string* bytes,
                    std::wstring* error);

// Moves the entry `name` of `folder` (a symbolic link itself, never its target) into the
// subfolder `subfolder`, made when missing, under its own name or, when that is taken, the
// first free "name.N"; the move is synced to disk. False with the reason otherwise.
bool MoveIntoSubfolder(const std::wstring& folder, const std::wstring& name, const wchar_t* subfolder,
                       std::wstring* error);

}  // namespace tallybridge
