// The manager side of the service layer: handles, records, start, control and queries.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "platform/core/atomic_file.h"
#include "platform/core/casefold.h"
#include "platform/core/environment.h"
#include "platform/core/last_error.h"
#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/service/service.h"
#include "platform/service/service_store.h"
#include "platform/service/spawn.h"
#include "platform/service/start_environment.h"

using namespace platform::service_detail;

// Keeps service records for callers and turns a record into a running process. Handles are heap
// objects listed in a locked set; a call that works on one copies the object, checks the rights
// fixed when it was opened, and then goes to the stored record by name. Create, delete and start
// hold ManagerLock while they touch the record, whereas queries and control read without it. A
// start passes the name and arguments to the new process in its environment, and a stop is a
// SIGTERM to the recorded pid; the dispatcher in the service process picks up both.
struct ScHandleObject {
    bool isManager = false;
    DWORD access = 0;
    std::wstring name;  // of a service handle
};

namespace {

// The lock and the set are never destroyed, so a handle closed late in process exit still finds
// them.
std::mutex& HandlesLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::set<ScHandleObject*>& LiveHandles() {
    static auto* handles = new std::set<ScHandleObject*>;
    return *handles;
}

// Expects access already mapped to specific rights. The caller owns the result until
// CloseServiceHandle.
SC_HANDLE NewHandle(bool isManager, DWORD access, std::wstring name = {}) {
    auto* handle = new ScHandleObject{isManager, access, std::move(name)};
    std::lock_guard guard(HandlesLock());
    LiveHandles().insert(handle);
    return handle;
}

// The object behind a live handle of the wanted kind, copied so that a concurrent close
// cannot free it under the caller. False with ERROR_INVALID_HANDLE otherwise.
bool Lookup(SC_HANDLE handle, bool wantManager, ScHandleObject* out) {
    std::lock_guard guard(HandlesLock());
    // The set is searched by pointer value before the handle is read, so a null or closed handle
    // is refused without being dereferenced. The order of the two tests matters.
    if (!LiveHandles().count(handle) || handle->isManager != wantManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *out = *handle;
    return true;
}

// Turns the generic bits into service rights and then clears them, so later checks deal with
// specific rights only: GENERIC_WRITE comes out as READ_CONTROL | SERVICE_CHANGE_CONFIG.
DWORD MapServiceAccess(DWORD access) {
    if (access & GENERIC_READ)
        access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE) access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// The same for manager handles. CreateServiceW needs SC_MANAGER_CREATE_SERVICE, which
// GENERIC_WRITE brings and GENERIC_READ does not.
DWORD MapManagerAccess(DWORD access) {
    if (access & GENERIC_READ) access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                         SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE) access |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// The false it returns converts to FALSE, so the BOOL functions can use it in a single return too.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

SC_HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// A live service handle with `right`; sets the last error otherwise.
bool ServiceWithRight(SC_HANDLE handle, DWORD right, ScHandleObject* out) {
    if (!Lookup(handle, false, out)) return false;
    // Every bit of the right must be present, not just one of them.
    if ((out->access & right) != right) return Fail(ERROR_ACCESS_DENIED);
    return true;
}

// Asks for the size first, then fills. Both counts include the terminating null: a result of "abc"
// needs 4 and is cut to 3. If a call fails, or the text grew between the two, the unexpanded text
// is returned.
std::wstring Expand(const std::wstring& text) {
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return text;
    std::wstring out(needed, L'\0');
    DWORD got = ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
    if (got == 0 || got > needed) return text;
    out.resize(got - 1);
    return out;
}

// Follows symbolic links; a folder does not count, which matters when SplitImagePath tests a
// prefix that names one.
bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Splits an image path the way Windows reads a command line: a quoted program path, or an
// unquoted one that ends at the first blank after which an existing file is named, then the
// arguments (double quotes group, \" is a quote).
std::vector<std::string> SplitImagePath(const std::wstring& imagePath) {
    // Variables are expanded before the split, so blanks in a value separate words just as typed
    // ones do.
    std::string line = platform::ToUtf8(Expand(imagePath));
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos < line.size() && line[pos] == '"') {
        size_t end = line.find('"', pos + 1);
        // Without a closing quote the rest of the line is the program.
        if (end == std::string::npos) end = line.size();
        parts.push_back(line.substr(pos + 1, end - pos - 1));
        pos = end == line.size() ? end : end + 1;
    } else {
        size_t end = line.find(' ', pos);
        // Tries each blank in turn. For "/opt/my app/run -x" it tests "/opt/my", then "/opt/my
        // app/run", and stops at the first regular file. If no prefix is one, end stays at the
        // first blank.
        for (size_t blank = end; blank != std::string::npos; blank = line.find(' ', blank + 1)) {
            if (IsFile(line.substr(pos, blank - pos))) {
                end = blank;
                break;
            }
        }
        if (end == std::string::npos) end = line.size();
        // The loop tests only text that ends at a blank, so a path with blanks and no arguments,
        // such as "/opt/my app/run", is found here. If that is no file either, the first word is
        // taken as the program.
        if (!IsFile(line.substr(pos, end - pos)) && IsFile(line.substr(pos))) end = line.size();
        parts.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    std::string current;
    // inArg is kept apart from the text so that "" yields an empty argument. Quotes only stop
    // blanks from splitting: a"b c"d becomes the single argument ab cd.
    bool inArg = false, quoted = false;
    for (; pos < line.size(); ++pos) {
        char c = line[pos];
        // A backslash is special only before a quote; elsewhere it is kept as an ordinary
        // character.
        if (c == '\\' && pos + 1 < line.size() && line[pos + 1] == '"') {
            current += '"';
            inArg = true;
            ++pos;
        } else if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if (c == ' ' && !quoted) {
            if (inArg) parts.push_back(current);
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    // The last argument has no blank after it to push it; one with an unclosed quote ends here as
    // well.
    if (inArg) parts.push_back(current);
    return parts;
}

// Writes each argument as its UTF-8 byte length, a colon and the text: "hello" and a null entry
// give "5:hello0:". Nulls become empty arguments, so the count and the positions survive.
// DecodeArgs must change together with this.
std::string EncodeArgs(DWORD count, LPCWSTR* args) {
    std::string out;
    for (DWORD i = 0; i < count; ++i) {
        std::string arg = args && args[i] ? platform::ToUtf8(args[i]) : std::string();
        out += std::to_string(arg.size()) + ":" + arg;
    }
    return out;
}

// A stopped service reports pid 0, since its record can still hold the pid of the process that
// ended. The values follow the field order of SERVICE_STATUS_PROCESS.
SERVICE_STATUS_PROCESS ProcessStatusOf(const StatusRecord& record) {
    const SERVICE_STATUS& s = record.status;
    return {s.dwServiceType,   s.dwCurrentState,
            s.dwControlsAccepted, s.dwWin32ExitCode,
            s.dwServiceSpecificExitCode, s.dwCheckPoint,
            s.dwWaitHint, s.dwCurrentState == SERVICE_STOPPED ? 0u : record.pid,
            0};
}

}  // namespace

// Accepts only the local machine (null or empty) and the active database (null or its name). The
// connect right is added whatever was asked for.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (machineName && *machineName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (databaseName && std::wstring(databaseName) != SERVICES_ACTIVE_DATABASEW) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    return NewHandle(true, MapManagerAccess(desiredAccess) | SC_MANAGER_CONNECT);
}

// Nothing is stored until all checks have passed. The new handle carries the rights asked for,
// independent of those on the manager handle.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR /*password*/) {
    ScHandleObject owner;
    if (!Lookup(manager, true, &owner)) return nullptr;
    if (!(owner.access & SC_MANAGER_CREATE_SERVICE)) return FailHandle(ERROR_ACCESS_DENIED);
    if (!serviceName || !IsValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
    // The interactive flag may accompany either type; it is set aside for the comparison only and
    // is stored with the type.
    DWORD baseType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
    if ((baseType != SERVICE_WIN32_OWN_PROCESS && baseType != SERVICE_WIN32_SHARE_PROCESS) ||
        startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL ||
        !binaryPathName || !*binaryPathName)
        return FailHandle(ERROR_INVALID_PARAMETER);
    // Null and empty both mean LocalSystem, the one account accepted; its other spelling is stored
    // in the same form.
    std::wstring account = serviceStartName ? serviceStartName : L"";
    if (!account.empty() && !platform::EqualsNoCase(account, L"LocalSystem") &&
        !platform::EqualsNoCase(account, L".\\LocalSystem"))
        return FailHandle(ERROR_INVALID_SERVICE_ACCOUNT);

    ServiceConfig config;
    config.type = serviceType;
    config.startType = startType;
    config.errorControl = errorControl;
    config.imagePath = binaryPathName;
    config.displayName = displayName && *displayName ? displayName : serviceName;
    config.loadOrderGroup = loadOrderGroup ? loadOrderGroup : L"";
    // The list is a run of terminated strings closed by an empty one: "a\0b\0\0" gives a and b.
    // The + 1 steps over each terminator.
    for (LPCWSTR dep = dependencies; dep && *dep; dep += std::wcslen(dep) + 1) config.dependencies.push_back(dep);
    config.startName = L"LocalSystem";
    if (tagId) *tagId = 0;

    ManagerLock lock;
    // ERROR_SUCCESS is 0, so the branch is taken only on failure; the same form is used in the
    // functions below.
    if (DWORD result = CreateConfig(serviceName, config)) return FailHandle(result);
    return NewHandle(false, MapServiceAccess(desiredAccess), serviceName);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    ScHandleObject owner;
    if (!Lookup(manager, true, &owner)) return nullptr;
    if (!serviceName || !IsValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
    ServiceConfig config;
    std::wstring stored;
    if (DWORD result = ReadConfig(serviceName, &config, &stored)) return FailHandle(result);
    // The handle keeps the name that ReadConfig gave back, not the caller's spelling.
    return NewHandle(false, MapServiceAccess(desiredAccess), stored);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    {
        std::lock_guard guard(HandlesLock());
        // Erasing under the lock decides which of two simultaneous closes wins: one goes on to
        // delete the object, the other gets ERROR_INVALID_HANDLE.
        if (!LiveHandles().erase(handle)) return Fail(ERROR_INVALID_HANDLE);
    }
    delete handle;
    return TRUE;
}

// A stopped service is removed at once. Any other is only marked; the service process removes the
// record when it reports SERVICE_STOPPED or its dispatcher ends. Until then a further delete or a
// start fails.
BOOL DeleteService(SC_HANDLE service) {
    ScHandleObject h;
    if (!ServiceWithRight(service, DELETE, &h)) return FALSE;
    ManagerLock lock;
    ServiceConfig config;
    if (DWORD result = ReadConfig(h.name, &config)) return Fail(result);
    if (config.markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    StatusRecord record;
    ReadLiveStatus(h.name, &record, true);
    DWORD result = record.status.dwCurrentState == SERVICE_STOPPED ? RemoveRecord(h.name) : MarkForDelete(h.name);
    return result == ERROR_SUCCESS ? TRUE : Fail(result);
}

// Returns once the process is launched and recorded as SERVICE_START_PENDING; a caller that needs
// it running has to poll. The lock is held from the state check to the new record, so two starts
// cannot both find the service stopped.
BOOL StartServiceW(SC_HANDLE service, DWORD numServiceArgs, LPCWSTR* serviceArgVectors) {
    ScHandleObject h;
    if (!ServiceWithRight(service, SERVICE_START, &h)) return FALSE;
    ManagerLock lock;
    ServiceConfig config;
    if (DWORD result = ReadConfig(h.name, &config)) return Fail(result);
    if (config.markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (config.startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
    StatusRecord current;
    ReadLiveStatus(h.name, &current, true);
    // Pending and paused states are refused with the same error as a running one.
    if (current.status.dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);

    std::vector<std::string> args = SplitImagePath(config.imagePath);
    if (args.empty() || args[0].empty()) return Fail(ERROR_FILE_NOT_FOUND);
    std::string folder = platform::MachineFolder("services", 0755);
    // The service's output goes to NAME.out in the services folder, or is discarded when there is
    // no such folder.
    std::string outputPath = folder.empty() ? std::string("/dev/null") : folder + "/" + platform::ToUtf8(h.name) + ".out";
    const std::string workingFolder = ServiceWorkingFolder();
    if (workingFolder.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    std::vector<std::string> env =
        ServiceEnvironment({std::string(kServiceNameVariable) + "=" + platform::ToUtf8(h.name),
                            std::string(kServiceArgsVariable) + "=" + EncodeArgs(numServiceArgs, serviceArgVectors)});
    DWORD recordError = ERROR_SUCCESS;
    bool recorded = false;
    // Handed to SpawnDetached instead of being run after it, because the dispatcher in the new
    // process refuses to work unless the record already names its pid and start time.
    auto record = [&](pid_t pid) {
        StatusRecord starting;
        starting.status = {config.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
        starting.pid = static_cast<DWORD>(pid);
        starting.startTime = ProcessStartTime(pid);
        recordError = WriteStatus(h.name, starting);
        recorded = recordError == ERROR_SUCCESS;
        return recorded;
    };
    pid_t pid = 0;
    int error = SpawnDetached(args[0], args, env, workingFolder, outputPath, record, &pid);
    if (error == 0) return TRUE;
    // The start failed after the pending record was written; it is overwritten so that the service
    // does not stay pending under that pid.
    if (recorded) {
        StatusRecord stopped;
        stopped.status.dwServiceType = config.type;
        WriteStatus(h.name, stopped);
    }
    // A failed record write is reported ahead of the spawn error, which would only be its
    // consequence.
    if (recordError != ERROR_SUCCESS) return Fail(recordError);
    return Fail(error == ENOEXEC ? ERROR_BAD_EXE_FORMAT : platform::Win32ErrorFromErrno(error));
}

// The control is examined before the handle because it decides which right to demand. TRUE for a
// stop means only that the signal was sent, not that the service has stopped.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    DWORD right = 0;
    switch (control) {
        case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
        case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
        default:
            if (control >= 128 && control <= 255) {
                right = SERVICE_USER_DEFINED_CONTROL;
                break;
            }
            return Fail(ERROR_INVALID_PARAMETER);
    }
    ScHandleObject h;
    if (!ServiceWithRight(service, right, &h)) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    StatusRecord record;
    if (DWORD result = ReadLiveStatus(h.name, &record)) return Fail(result);
    *status = record.status;
    // The caller's status is already filled in here, so the refusals below still tell it the
    // current state.
    DWORD state = record.status.dwCurrentState;
    if (state == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    // Answered from the record; the service itself is not contacted.
    if (control == SERVICE_CONTROL_INTERROGATE) return TRUE;
    // Pause, continue and the user-defined controls (128 to 255) pass the rights check but end
    // here.
    if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (!(record.status.dwControlsAccepted & SERVICE_ACCEPT_STOP)) return Fail(ERROR_INVALID_SERVICE_CONTROL);
    // The dispatcher in that process turns SIGTERM into a SERVICE_CONTROL_STOP call.
    if (kill(static_cast<pid_t>(record.pid), SIGTERM) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    ScHandleObject h;
    if (!ServiceWithRight(service, SERVICE_QUERY_STATUS, &h)) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    StatusRecord record;
    if (DWORD result = ReadLiveStatus(h.name, &record)) return Fail(result);
    *status = record.status;
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufSize,
                          LPDWORD bytesNeeded) {
    ScHandleObject h;
    if (!ServiceWithRight(service, SERVICE_QUERY_STATUS, &h)) return FALSE;
    if (infoLevel != SC_STATUS_PROCESS_INFO || !bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The size has been reported by now, so a first call with a null buffer serves to learn it.
    if (!buffer || bufSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    StatusRecord record;
    if (DWORD result = ReadLiveStatus(h.name, &record)) return Fail(result);
    SERVICE_STATUS_PROCESS out = ProcessStatusOf(record);
    // Copied as bytes, since the caller's buffer need not be aligned for the structure.
    std::memcpy(buffer, &out, sizeof out);
    return TRUE;
}

// Fills one buffer with the structure and, right behind it, five strings its pointers refer to.
// They point into that buffer, so they end with it and do not follow a byte copy elsewhere.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded) {
    ScHandleObject h;
    if (!ServiceWithRight(service, SERVICE_QUERY_CONFIG, &h)) return FALSE;
    if (!bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
    ServiceConfig c;
    if (DWORD result = ReadConfig(h.name, &c)) return Fail(result);
    std::wstring deps;
    // Each name gets its own terminator and one more null closes the list, the form CreateServiceW
    // reads. With no dependencies the list is just that null.
    for (const auto& d : c.dependencies) deps += d + L'\0';
    deps += L'\0';
    // The order here fixes what places[0] to places[4] mean below; change both together.
    const std::wstring* texts[] = {&c.imagePath, &c.loadOrderGroup, &deps, &c.startName, &c.displayName};
    size_t chars = 0;
    for (const auto* t : texts) chars += t->size() + 1;
    size_t needed = sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(wchar_t);
    *bytesNeeded = static_cast<DWORD>(needed);
    // Nothing but the needed size is written when the buffer is too small.
    if (!config || bufSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* cursor = reinterpret_cast<wchar_t*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    LPWSTR places[5];
    for (int i = 0; i < 5; ++i) {
        places[i] = cursor;
        std::memcpy(cursor, texts[i]->data(), texts[i]->size() * sizeof(wchar_t));
        cursor[texts[i]->size()] = L'\0';
        cursor += texts[i]->size() + 1;
    }
    config->dwServiceType = c.type;
    config->dwStartType = c.startType;
    config->dwErrorControl = c.errorControl;
    config->lpBinaryPathName = places[0];
    config->lpLoadOrderGroup = places[1];
    config->dwTagId = 0;
    config->lpDependencies = places[2];
    config->lpServiceStartName = places[3];
    config->lpDisplayName = places[4];
    return TRUE;
}
