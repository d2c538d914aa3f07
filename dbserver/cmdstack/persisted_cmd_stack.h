#pragma once
// A list of Blobs kept in one file, for commands that must survive a stop of the service and
// an archive server that stays unreachable. The list lives in memory and every change rewrites
// the whole file, so that the file always holds the list; an empty list has no file.
//
// File (little-endian, no padding, no terminators): version (int32, written as 1, not checked
// when read), count n (int32, at least 1 in a written file), n sizes (int32 each, in list
// order), then the bytes of each entry back to back. Bytes after the last entry are ignored.
//
// A file is replaced whole (temporary file, sync, rename, folder sync): whatever happens during
// a save, the file holds either the old list or the new one. A load checks the count and every
// size against the file's size before it allocates anything for them.
//
// Errors are _com_error raised with ThrowComErrorWithDescription:
//   load: a file that exists but cannot be read, "Failed to read from commandstack!" (code of
//   the system error); a file that ends before its count, sizes or entries do, or a negative
//   count or size, 0x80070026 "Reached EOF when reading from commandstack!"; no memory for an
//   entry, E_OUTOFMEMORY "Failed to read from commandstack!". Only a missing file is an empty
//   list.
//   save: "Failed to write to commandstack!" when the disk is full or a write fails, else
//   "Failed to save commandstack!" (code of the system error), also when the file of a list
//   that became empty cannot be removed (a missing file is no failure). The list keeps the
//   change.
//
// Entries are shared, not copied: a Blob that passes from one list to another is the same
// object in both. A list takes no lock; its owner serialises the calls.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/blob/blob.h"
#include "platform/core/winerror.h"
#include "platform/core/wintypes.h"

inline constexpr HRESULT CMDSTACK_E_EOF = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

class PersistedCmdStack {
public:
    using Entry = std::shared_ptr<Blob>;
    using Entries = std::vector<Entry>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    // The largest file a load accepts and a save writes, so that every file a list saved loads
    // again: no command list of this system comes near it, and it bounds what a foreign file
    // can make the load allocate. A save beyond it fails with "Failed to write to
    // commandstack!" (the code of ERROR_FILE_TOO_LARGE) and leaves the file as it was.
    static constexpr size_t kMaxFileBytes = size_t{1} << 30;

    // Keeps the path and loads the file; a failed load fails the construction. `maxFileBytes`
    // takes the place of kMaxFileBytes for both the load and the saves.
    explicit PersistedCmdStack(std::wstring path, size_t maxFileBytes = kMaxFileBytes);
    ~PersistedCmdStack();
    PersistedCmdStack(const PersistedCmdStack&) = delete;
    PersistedCmdStack& operator=(const PersistedCmdStack&) = delete;

    const std::wstring& moPath() const { return path_; }

    // Every change below is made in memory first and then saved.
    void mvPushBack(Entry entry);
    // Appends only a Blob that holds bytes.
    void mvPushBackNotEmpty(Entry entry);
    void mvPopFront();
    void mvPopBack();
    // Removes the last entry and returns it.
    Entry moTakeBack();
    // Returns the position of the entry that followed the erased one(s).
    iterator moErase(iterator position);
    iterator moErase(iterator first, iterator last);
    iterator moInsert(iterator position, Entry entry);
    void mvClear();

    // Front and back of a list that is not empty.
    const Entry& moFront() const { return entries_.front(); }
    const Entry& moBack() const { return entries_.back(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    bool mbEmpty() const { return entries_.empty(); }
    size_t muiCount() const { return entries_.size(); }
    void mvReserve(size_t count) { entries_.reserve(count); }
    size_t muiCapacity() const { return entries_.capacity(); }

    // Rewrites the file from the list (deletes it when the list is empty).
    void mvSave();

private:
    void mvLoad();

    const std::wstring path_;
    const size_t maxFileBytes_;
    Entries entries_;
};

// The new-command queue of a reflector (file extension ".ncmd").
class PersistedCmdQueue : public PersistedCmdStack {
public:
    using PersistedCmdStack::PersistedCmdStack;
};

// The command vector of a reflector (file extension ".qcmd").
class PersistedCmdVector : public PersistedCmdStack {
public:
    using PersistedCmdStack::PersistedCmdStack;
};
