/*
 * Opens a reflector's command stacks so that an unreadable file does not block them, and sweeps
 * what failed loads and cut-short saves leave in the folder. OpenCommandStack constructs the
 * stack, has SetAsideUnloadableStack rename the file when that raises a _com_error, and constructs
 * it once more. The two sweeps share FilesNamed, which lists the folder and filters it by a name
 * test. The time stamped on a file when it is set aside is the one BoundSetAsideFiles later ages
 * and sorts it by.
 */
#include "dbserver/reflection/reflector_stack_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dbserver/service/service_module.h"
#include "platform/com/com_error.h"
#include "platform/core/atomic_file.h"
#include "platform/fs/append_file.h"
#include "platform/fs/files.h"
#include "platform/fs/folder_names.h"
#include "platform/sync/system_time.h"

namespace {

// UTC in fixed width without colons, so it fits a file name: 5 March 2024, 07:08:09 gives
// 20240305T070809Z. Two calls within one second give the same text, which is why the caller adds a
// counter.
CString TimeStampNow() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    CString text;
    text.Format(L"%04u%02u%02uT%02u%02u%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

}  // namespace

bool SetAsideUnloadableStack(const CString& path, HRESULT error, const wchar_t* description) {
    const CString stamp = TimeStampNow();
    // The first attempt uses the bare stamp, the next ones add "-1" up to "-99". The rename
    // refuses to replace, so an earlier set-aside file is not overwritten.
    for (int attempt = 0; attempt < 100; ++attempt) {
        CString aside = path + L".corrupt." + stamp;
        if (attempt > 0) {
            CString counter;
            counter.Format(L"-%d", attempt);
            aside += counter;
        }
        DWORD moved = platform::RenameNoReplace(platform::NarrowPath(path.GetString()), platform::NarrowPath(aside.GetString()));
        if (moved == ERROR_FILE_EXISTS) continue;
        if (moved != ERROR_SUCCESS) {
            g_Module.LogError(L"The command stack %s could not be read (%s, 0x%08X) and could not be moved aside (error %u).",
                              path, description ? description : L"", static_cast<uint32_t>(error), moved);
            return false;
        }
        // Its age is counted from now, when it was set aside, not from its last save.
        std::error_code ignored;
        // A rename keeps the old write time. Without this, a stack last saved 40 days ago would
        // already be past the default 30 days at the next BoundSetAsideFiles.
        std::filesystem::last_write_time(platform::NarrowPath(aside.GetString()),
                                         std::filesystem::file_time_type::clock::now(), ignored);
        g_Module.LogError(L"The command stack %s could not be read (%s, 0x%08X). It was moved to %s and the command "
                          L"reflector starts without its commands.",
                          path, description ? description : L"", static_cast<uint32_t>(error), aside);
        return true;
    }
    return false;
}

// Only a _com_error leads to the set-aside; other exceptions pass straight through. The second
// construction stands outside the try, so if it fails too the caller gets that error and no
// further attempt is made.
template <class Stack>
std::unique_ptr<Stack> OpenCommandStack(const CString& path) {
    try {
        return std::make_unique<Stack>(path.GetString());
    } catch (const _com_error& error) {
        _bstr_t description = error.Description();
        if (!SetAsideUnloadableStack(path, error.Error(), static_cast<const wchar_t*>(description))) throw;
    }
    return std::make_unique<Stack>(path.GetString());
}

// The template's body is visible only here, so each stack type needs an instantiation in this
// place and its extern declaration in the header.
template std::unique_ptr<PersistedCmdQueue> OpenCommandStack<PersistedCmdQueue>(const CString& path);
template std::unique_ptr<PersistedCmdVector> OpenCommandStack<PersistedCmdVector>(const CString& path);

DWORD AppendToBadCommandFile(const CString& badPath, const Blob& command) {
    platform::AppendFile file;
    platform::AppendFileOptions options;
    options.hold = platform::AppendHold::kWait;
    options.mode = 0600;
    options.followLinks = false;
    DWORD opened = file.Open(platform::NarrowPath(badPath.GetString()), options);
    if (opened != ERROR_SUCCESS) return opened;
    // Size and bytes go out in one Append call. A 3-byte command makes a 7-byte record; an empty
    // one makes four zero bytes.
    std::string record(4 + size_t(command.size), '\0');
    const int32_t size = static_cast<int32_t>(command.size);
    std::memcpy(record.data(), &size, 4);
    if (command.size != 0) std::memcpy(record.data() + 4, command.data, command.size);
    return file.Append(record);
}

namespace {

namespace fs = std::filesystem;

// Stack files are saved through the atomic whole-file write, whose temporary files these are.
bool IsInterruptedSaveName(const std::string& name) { return platform::IsAtomicWriteTempName(name); }

// The marker must directly follow .qcmd or .ncmd, so a live stack such as
// RflctCmd.a.corrupt.b.qcmd does not match.
bool IsSetAsideName(const std::string& name) {
    if (name.rfind("RflctCmd.", 0) != 0) return false;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bad") == 0) return true;
    return name.find(".qcmd.corrupt.") != std::string::npos || name.find(".ncmd.corrupt.") != std::string::npos;
}

// The paths of the regular files of `folder` (links are not followed) whose names pass `wanted`.
std::vector<fs::path> FilesNamed(const CString& folder, bool (*wanted)(const std::string&)) {
    std::vector<fs::path> found;
    std::vector<std::wstring> names;
    // A folder that cannot be listed counts as empty, so the sweeps then remove nothing.
    if (platform::ListRegularFiles(folder.GetString(), names) != ERROR_SUCCESS) return found;
    const fs::path base = platform::NarrowPath(folder.GetString());
    for (const std::wstring& name : names) {
        const std::string narrow = platform::NarrowPath(name);
        if (wanted(narrow)) found.push_back(base / narrow);
    }
    return found;
}

}  // namespace

size_t RemoveInterruptedSaves(const CString& folder) {
    size_t removed = 0;
    for (const fs::path& file : FilesNamed(folder, &IsInterruptedSaveName)) {
        std::error_code error;
        if (fs::remove(file, error)) ++removed;
    }
    return removed;
}

size_t BoundSetAsideFiles(const CString& folder, size_t maxFiles, std::chrono::seconds maxAge) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const fs::path& file : FilesNamed(folder, &IsSetAsideName)) {
        std::error_code error;
        const fs::file_time_type written = fs::last_write_time(file, error);
        // A file whose time cannot be read is neither counted nor removed.
        if (!error) files.emplace_back(written, file);
    }
    std::sort(files.begin(), files.end());
    const fs::file_time_type oldestKept = fs::file_time_type::clock::now() - maxAge;
    size_t removed = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        // Files are sorted oldest first, so size - i is how many remain from this one on. With 35
        // files and a limit of 32, i = 0, 1 and 2 are too many and i = 3 is not.
        const bool tooMany = files.size() - i > maxFiles;
        // The first file that is within both limits ends the sweep, since those after it are no
        // older and fewer remain.
        if (!tooMany && files[i].first >= oldestKept) break;
        std::error_code error;
        if (fs::remove(files[i].second, error)) ++removed;
    }
    return removed;
}
