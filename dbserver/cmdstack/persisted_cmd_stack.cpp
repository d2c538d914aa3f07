/*
 * Keeps a vector of shared Blobs and a file in step. Construction reads the file, checks its whole
 * size table and only then builds the entries; later changes alter the vector first and then go
 * through one save routine, which writes the complete list or removes the file of an empty one.
 * Failures on the way to or from disk are raised as COM errors with one of four texts. Since a
 * failed save comes after the change in memory, the two differ until a later save succeeds.
 */
#include "dbserver/cmdstack/persisted_cmd_stack.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "foundation/util/com_errors.h"
#include "platform/core/atomic_file.h"
#include "platform/fs/files.h"

namespace {

constexpr int32_t kFileVersion = 1;

const wchar_t kReadFailed[] = L"Failed to read from commandstack!";
const wchar_t kEndOfFile[] = L"Reached EOF when reading from commandstack!";
const wchar_t kSaveFailed[] = L"Failed to save commandstack!";
const wchar_t kWriteFailed[] = L"Failed to write to commandstack!";

// HRESULT_FROM_WIN32(0) would be S_OK, so a missing error code becomes E_FAIL and a raised error
// never carries success.
HRESULT HResultOfError(DWORD error) { return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error); }

// Copies the bytes because the offset need not be aligned for an int32. The caller makes sure that
// four bytes exist at that offset.
int32_t Int32At(const std::string& bytes, size_t at) {
    int32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

void AppendInt32(std::string& bytes, int32_t value) {
    char raw[sizeof(value)];
    std::memcpy(raw, &value, sizeof(value));
    bytes.append(raw, sizeof(value));
}

}  // namespace

PersistedCmdStack::PersistedCmdStack(std::wstring path, size_t maxFileBytes)
    : path_(std::move(path)), maxFileBytes_(maxFileBytes) {
    mvLoad();
}

PersistedCmdStack::~PersistedCmdStack() = default;

void PersistedCmdStack::mvLoad() {
    std::string bytes;
    DWORD read = platform::ReadWholeFile(platform::NarrowPath(path_), maxFileBytes_, &bytes);
    // Only a missing file counts as empty here; a missing folder is an error, although mvSave
    // accepts one when it removes the file.
    if (read == ERROR_FILE_NOT_FOUND) return;
    // Anything else that keeps the file from being read fails the load: an empty list would be
    // saved over the file at the next change and its commands lost.
    if (read != ERROR_SUCCESS) ThrowComErrorWithDescription(HResultOfError(read), kReadFailed);

    const uint64_t fileSize = bytes.size();
    if (fileSize < 8) ThrowComErrorWithDescription(CMDSTACK_E_EOF, kEndOfFile);
    const int32_t count = Int32At(bytes, 4);
    // The sum is made in 64 bits, since a count near the int32 maximum times 4 would overflow 32.
    // A count of 3 needs 8 + 12 = 20 bytes before any entry.
    if (count < 0 || 8 + uint64_t(count) * 4 > fileSize) ThrowComErrorWithDescription(CMDSTACK_E_EOF, kEndOfFile);
    uint64_t total = 8 + uint64_t(count) * 4;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t size = Int32At(bytes, 8 + size_t(i) * 4);
        // A negative size adds fileSize + 1, which always trips the check below. With sizes 5 and
        // 7, total goes from 16 to 21 to 28, so a file of 27 bytes fails at the second entry.
        total += size < 0 ? fileSize + 1 : uint64_t(size);
        if (total > fileSize) ThrowComErrorWithDescription(CMDSTACK_E_EOF, kEndOfFile);
    }

    Entries loaded;
    size_t at = 8 + size_t(count) * 4;
    try {
        loaded.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) {
            const DWORD size = static_cast<DWORD>(Int32At(bytes, 8 + size_t(i) * 4));
            auto entry = std::make_shared<Blob>();
            BYTE* into = entry->mpoReserve(size);
            // An empty entry is kept as an entry but skips memcpy, which requires valid pointers
            // even for zero bytes.
            if (size != 0) std::memcpy(into, bytes.data() + at, size);
            entry->size = size;
            at += size;
            loaded.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, kReadFailed);
    }
    // Assigned only after every entry has been built, so a failed load leaves no partial list.
    entries_ = std::move(loaded);
}

void PersistedCmdStack::mvSave() {
    const std::string path = platform::NarrowPath(path_);
    if (entries_.empty()) {
        // A file that is already gone is what an empty list wants; one that stays would bring
        // its commands back at the next load.
        DWORD removed = platform::RemoveFileDurably(path);
        if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND && removed != ERROR_PATH_NOT_FOUND)
            ThrowComErrorWithDescription(HResultOfError(removed), kSaveFailed);
        return;
    }
    uint64_t total = 8 + uint64_t(entries_.size()) * 4;
    for (const Entry& entry : entries_) total += entry->size;
    // Checked before anything is written. Under the default limit it also keeps the count and each
    // size within int32 for the casts below.
    if (total > maxFileBytes_) ThrowComErrorWithDescription(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), kWriteFailed);
    std::string bytes;
    try {
        bytes.reserve(total);
        AppendInt32(bytes, kFileVersion);
        AppendInt32(bytes, static_cast<int32_t>(entries_.size()));
        // All sizes go out before any entry bytes, because the load finds each entry by adding up
        // the sizes before it.
        for (const Entry& entry : entries_) AppendInt32(bytes, static_cast<int32_t>(entry->size));
        for (const Entry& entry : entries_) {
            if (entry->size != 0) bytes.append(reinterpret_cast<const char*>(entry->data), entry->size);
        }
    } catch (const std::exception&) {
        ThrowComErrorWithDescription(E_OUTOFMEMORY, kWriteFailed);
    }
    DWORD written = platform::WriteFileAtomically(path, bytes);
    if (written == ERROR_SUCCESS) return;
    // This choice affects the text only; the raised code is that of the system error either way.
    const bool writeFailed = written == ERROR_DISK_FULL || written == ERROR_WRITE_FAULT || written == ERROR_GEN_FAILURE;
    ThrowComErrorWithDescription(HResultOfError(written), writeFailed ? kWriteFailed : kSaveFailed);
}

// The entry must not be null, because mvSave reads the size of each one.
void PersistedCmdStack::mvPushBack(Entry entry) {
    entries_.push_back(std::move(entry));
    mvSave();
}

void PersistedCmdStack::mvPushBackNotEmpty(Entry entry) {
    if (!entry || entry->size == 0) return;
    mvPushBack(std::move(entry));
}

// The list must not be empty, here and in mvPopBack and moTakeBack.
void PersistedCmdStack::mvPopFront() {
    entries_.erase(entries_.begin());
    mvSave();
}

void PersistedCmdStack::mvPopBack() {
    entries_.pop_back();
    mvSave();
}

PersistedCmdStack::Entry PersistedCmdStack::moTakeBack() {
    // This copy of the shared pointer keeps the Blob alive once the vector has dropped its own.
    Entry last = entries_.back();
    mvPopBack();
    return last;
}

PersistedCmdStack::iterator PersistedCmdStack::moErase(iterator position) {
    // Saving leaves the vector as it is, so the position stays valid across it.
    iterator next = entries_.erase(position);
    mvSave();
    return next;
}

PersistedCmdStack::iterator PersistedCmdStack::moErase(iterator first, iterator last) {
    iterator next = entries_.erase(first, last);
    mvSave();
    return next;
}

PersistedCmdStack::iterator PersistedCmdStack::moInsert(iterator position, Entry entry) {
    iterator inserted = entries_.insert(position, std::move(entry));
    mvSave();
    return inserted;
}

void PersistedCmdStack::mvClear() {
    entries_.clear();
    mvSave();
}
