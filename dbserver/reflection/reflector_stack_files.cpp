/*
 * Opens command stacks and keeps what cannot be read. OpenCommandStack constructs the stack from
 * its file; if that raises a _com_error, the file is renamed aside and the stack is constructed
 * once more on the freed path. AppendToBadCommandFile does the same service for a single command.
 * The template's body is only here, so a further stack type needs its own instantiation below.
 */
#include "dbserver/reflection/reflector_stack_files.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "dbserver/service/service_module.h"
#include "platform/com/com_error.h"
#include "platform/fs/append_file.h"
#include "platform/fs/files.h"
#include "platform/sync/system_time.h"

namespace {

// Whole seconds only, so two files set aside within one second get the same stamp; the caller's
// counter tells them apart.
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
    // The first try has no counter, later ones end in "-1" to "-99". The rename never replaces a
    // file, so stacks set aside earlier survive; only a taken name leads to another try.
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
        g_Module.LogError(L"The command stack %s could not be read (%s, 0x%08X). It was moved to %s and the command "
                          L"reflector starts without its commands.",
                          path, description ? description : L"", static_cast<uint32_t>(error), aside);
        return true;
    }
    return false;
}

template <class Stack>
std::unique_ptr<Stack> OpenCommandStack(const CString& path) {
    try {
        return std::make_unique<Stack>(path.GetString());
    } catch (const _com_error& error) {
        _bstr_t description = error.Description();
        // The rethrow passes on the load's own error, not the rename's.
        if (!SetAsideUnloadableStack(path, error.Error(), static_cast<const wchar_t*>(description))) throw;
    }
    return std::make_unique<Stack>(path.GetString());
}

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
    // A command of 10 bytes gives a record of 14. Size and bytes go out in one Append, and an
    // empty command is stored as a size of 0 alone.
    std::string record(4 + size_t(command.size), '\0');
    const int32_t size = static_cast<int32_t>(command.size);
    std::memcpy(record.data(), &size, 4);
    if (command.size != 0) std::memcpy(record.data() + 4, command.data, command.size);
    return file.Append(record);
}
