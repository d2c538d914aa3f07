#pragma once
// New files written one after the other and made durable together: each is created
// exclusively and written whole, and Sync then makes every one of them, and their names, survive
// a loss of power, with one sync per file and one per folder (in place of a synced temporary
// file, a link and a synced folder per file). Until Sync has succeeded a file may be missing or
// torn after a crash, so a caller refers to the files from elsewhere only after it.
//
// One thread uses an object. The files stay when the object is destroyed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/wintypes.h"

namespace platform {

// Whether something exists at `path`: ERROR_SUCCESS when it does, ERROR_FILE_NOT_FOUND when it
// does not, or the failure that kept the question open (no permission, an I/O error...).
DWORD PathExists(const std::string& path);

// Removes `path` without waiting for the removal to reach the disk.
DWORD RemoveFile(const std::string& path);

// Fault injection for tests of the callers: the hook is asked before each Create and returns 0
// to go on or an errno value to make the create fail as the system would. Empty: off.
void SetNewFileFaultForTesting(std::function<int(const std::string& path)> fault);

class NewFiles {
public:
    NewFiles() = default;
    ~NewFiles();
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;

    // Creates `path` (mode 0600) with exactly `bytes`. ERROR_FILE_EXISTS when something by that
    // name exists; on any other failure the partial file is removed.
    DWORD Create(const std::string& path, std::string_view bytes);
    // Syncs every file created so far and each of their folders.
    DWORD Sync();
    // Removes every file created so far (after a failure of what was to refer to them).
    void RemoveAll();

private:
    struct File {
        std::string path;
        int fd;
    };
    std::vector<File> files_;
};

}  // namespace platform
