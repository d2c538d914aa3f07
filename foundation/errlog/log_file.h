#pragma once
// The file access of the binary application log: a file opened for one append (or one repair)
// while the opener holds it exclusively, so that writers in other threads and processes never
// mix their records. An opener that finds it held fails at once and may try again, as with a
// deny-write share mode. Threads of one process queue for the file instead of failing, so only
// writers in other processes ever see it held.
//
// The object belongs to one thread; it closes the file when destroyed.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/append_file.h"

namespace errlog {

class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens `path` (created when missing) and takes it exclusively. False, with nothing held,
    // when it cannot be opened or another process holds it.
    bool mbOpen(const std::string& path);
    void mvClose();
    bool mbIsOpen() const { return m_file.IsOpen(); }

    // The file's size; false when it cannot be had.
    bool mbGetSize(uint64_t* size) const;
    // Appends `bytes` at the end in one piece. On a failed or short write the file is cut back
    // to its size before, so no part of the bytes stays.
    bool mbAppend(std::string_view bytes);
    // Reads up to `count` bytes at `offset`; returns the bytes read, -1 on failure.
    int64_t miReadAt(uint64_t offset, void* buffer, size_t count) const;
    // Cuts the file to `size` bytes.
    bool mbTruncate(uint64_t size);

private:
    platform::AppendFile m_file;
    bool m_holdsProcessLock = false;
};

}  // namespace errlog
