/*
 * Keeps service records in the registry: configuration as separate values under the service's key,
 * run state as one binary value named Status. Reading and writing a record go through small typed
 * helpers, which treat a missing or wrongly typed value as absent. A recorded state is not taken
 * at face value: ReadLiveStatus compares the recorded process id and start time with /proc and, if
 * that process is gone, records the service as stopped or removes a record marked for deletion.
 * That correction is made under ManagerLock, a file lock that works between processes.
 */
#include "platform/service/service_store.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "platform/core/casefold.h"
#include "platform/core/machine_root.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/registry/registry_api.h"

namespace platform::service_detail {

namespace {

// Ends in a backslash so that a name can be appended directly; ServiceNames strips it to open the
// parent key.
constexpr wchar_t kServicesPath[] = L"SYSTEM\\CurrentControlSet\\Services\\";
// Stored first in the status record. ReadStatus ignores a record with another version, so change
// it whenever the layout changes.
constexpr DWORD kStatusVersion = 1;

// Opens the service's key; never creates it, so a record removed meanwhile is not revived.
class ServiceKey {
public:
    // Keeps the error of the open for the caller, who must check result() before using get().
    ServiceKey(const std::wstring& name, REGSAM access) {
        result_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, access, &key_);
    }
    ~ServiceKey() {
        if (key_) RegCloseKey(key_);
    }
    // A copy would close the same key twice.
    ServiceKey(const ServiceKey&) = delete;
    ServiceKey& operator=(const ServiceKey&) = delete;

    LONG result() const { return result_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
    LONG result_ = ERROR_SUCCESS;
};

// Asks for the size, then for the bytes. If the value grows between the two calls the second one
// fails, and the value counts as unreadable.
bool ReadRaw(HKEY key, const wchar_t* name, DWORD* type, std::string* bytes) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
    bytes->assign(size, '\0');
    if (RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &size) != ERROR_SUCCESS)
        return false;
    // The value may have shrunk since its size was asked for; this drops the unused tail.
    bytes->resize(size);
    return true;
}

// Leaves *out untouched on failure, so a caller can preset a default and ignore the result.
bool ReadDword(HKEY key, const wchar_t* name, DWORD* out) {
    DWORD type = 0;
    std::string bytes;
    if (!ReadRaw(key, name, &type, &bytes) || type != REG_DWORD || bytes.size() != 4) return false;
    std::memcpy(out, bytes.data(), 4);
    return true;
}

std::wstring ReadText(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    std::string bytes;
    if (!ReadRaw(key, name, &type, &bytes) || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    return RegStringText(bytes.data(), bytes.size());
}

// Splits at the terminators: A\0B\0\0 gives A and B, and the empty item at offset 4 ends the list.
// A last name without a terminator is still taken.
std::vector<std::wstring> ReadMulti(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    std::string bytes;
    std::vector<std::wstring> out;
    if (!ReadRaw(key, name, &type, &bytes) || type != REG_MULTI_SZ) return out;
    std::wstring all = FromUtf16LE(bytes);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(L'\0', start);
        if (end == std::wstring::npos) end = all.size();
        if (end == start) break;
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

LONG WriteDword(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG WriteText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text) {
    std::string bytes = RegStringBytes(text);
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// The inverse of ReadMulti: each item with its terminator, then one more. An item must not be
// empty, since it would read back as the end of the list.
LONG WriteMulti(HKEY key, const wchar_t* name, const std::vector<std::wstring>& items) {
    std::wstring all;
    for (const auto& item : items) {
        all += item;
        all += L'\0';
    }
    all += L'\0';
    std::string bytes = ToUtf16LE(all);
    return RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// Lowest byte first whatever the machine's byte order: 0x0102 is stored as 02 01 00 00.
void PutDword(std::string& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
DWORD GetDword(const std::string& in, size_t at) {
    DWORD v = 0;
    // The cast to unsigned char matters where char is signed: a byte such as 0x80 would otherwise
    // be sign-extended and set all the higher bits. The caller must make sure that four bytes
    // exist from `at`.
    for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

// The key keeps the case it was made with; the listing of the parent has it.
std::wstring StoredName(const std::wstring& name) {
    for (const std::wstring& found : ServiceNames())
        if (EqualsNoCase(found, name)) return found;
    return name;
}

}  // namespace

// A backslash separates registry keys, so a name holding one would reach a nested key. An embedded
// null would cut the path short where it is passed as c_str().
bool IsValidServiceName(const std::wstring& name) {
    return !name.empty() && name.size() <= kMaxServiceNameLength && name.find_first_of(L"/\\") == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

std::wstring ServiceKeyPath(const std::wstring& name) { return kServicesPath + name; }

// Lists the subkeys that have a valid name, without looking inside them, so a name returned here
// may still be refused by ReadConfig. The list is empty if the parent key cannot be opened.
std::vector<std::wstring> ServiceNames() {
    std::vector<std::wstring> names;
    HKEY services = nullptr;
    std::wstring path = kServicesPath;
    path.pop_back();
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &services) != ERROR_SUCCESS) return names;
    wchar_t name[kMaxServiceNameLength + 2];
    for (DWORD i = 0;; ++i) {
        // Set again on every pass, because the call replaces it with the length of the name it
        // found.
        DWORD length = static_cast<DWORD>(std::size(name));
        const LONG rc = RegEnumKeyExW(services, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) continue;  // too long to be a service's name
        if (rc != ERROR_SUCCESS) break;
        if (IsValidServiceName(name)) names.emplace_back(name, length);
    }
    RegCloseKey(services);
    return names;
}

DWORD ReadConfig(const std::wstring& name, ServiceConfig* config, std::wstring* storedName) {
    ServiceKey key(name, KEY_READ);
    if (key.result() == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (key.result() != ERROR_SUCCESS) return static_cast<DWORD>(key.result());
    // Filled locally and moved out at the end, so *config is unchanged on an error.
    ServiceConfig c;
    if (!ReadDword(key.get(), L"Type", &c.type)) return ERROR_SERVICE_DOES_NOT_EXIST;
    // From here on a missing value is no error: numbers keep the defaults of ServiceConfig, texts
    // and lists come back empty.
    ReadDword(key.get(), L"Start", &c.startType);
    ReadDword(key.get(), L"ErrorControl", &c.errorControl);
    c.imagePath = ReadText(key.get(), L"ImagePath");
    c.displayName = ReadText(key.get(), L"DisplayName");
    c.loadOrderGroup = ReadText(key.get(), L"Group");
    c.dependencies = ReadMulti(key.get(), L"DependOnService");
    c.startName = ReadText(key.get(), L"ObjectName");
    DWORD flag = 0;
    c.markedForDelete = ReadDword(key.get(), L"DeleteFlag", &flag) && flag != 0;
    // Done only on request, because it lists all the services to find the spelling.
    if (storedName) *storedName = StoredName(name);
    *config = std::move(c);
    return ERROR_SUCCESS;
}

DWORD CreateConfig(const std::wstring& name, const ServiceConfig& config) {
    {
        ServiceConfig existing;
        if (ReadConfig(name, &existing) == ERROR_SUCCESS)
            return existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    }
    HKEY key = nullptr;
    // Opens the key if it already exists, so one left without a Type is filled in and reused.
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    // Type goes last: a key without it is not yet a service, so a half-written record is
    // never taken for one.
    LONG steps[] = {
        WriteDword(key, L"Start", config.startType),
        WriteDword(key, L"ErrorControl", config.errorControl),
        WriteText(key, L"ImagePath", REG_EXPAND_SZ, config.imagePath),
        WriteText(key, L"DisplayName", REG_SZ, config.displayName),
        config.loadOrderGroup.empty() ? LONG{ERROR_SUCCESS} : WriteText(key, L"Group", REG_SZ, config.loadOrderGroup),
        config.dependencies.empty() ? LONG{ERROR_SUCCESS} : WriteMulti(key, L"DependOnService", config.dependencies),
        WriteText(key, L"ObjectName", REG_SZ, config.startName),
        WriteDword(key, L"Type", config.type),
    };
    RegCloseKey(key);
    // The braced list above is evaluated from left to right, which is what puts Type last. The
    // first error found takes the whole record away again and is the one returned.
    for (LONG step : steps) {
        if (step != ERROR_SUCCESS) {
            RemoveRecord(name);
            return static_cast<DWORD>(step);
        }
    }
    return ERROR_SUCCESS;
}

// Sets the flag and nothing else; the record stays readable until it is removed once the service
// has stopped.
DWORD MarkForDelete(const std::wstring& name) {
    ServiceKey key(name, KEY_ALL_ACCESS);
    if (key.result() != ERROR_SUCCESS) return static_cast<DWORD>(key.result());
    return static_cast<DWORD>(WriteDword(key.get(), L"DeleteFlag", 1));
}

DWORD RemoveRecord(const std::wstring& name) {
    LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
    // A record that is already gone counts as removed, so a second removal does no harm.
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(result);
}

DWORD ReadStatus(const std::wstring& name, StatusRecord* record) {
    *record = StatusRecord{};
    ServiceKey key(name, KEY_READ);
    if (key.result() != ERROR_SUCCESS) return static_cast<DWORD>(key.result());
    DWORD type = 0;
    std::string bytes;
    if (!ReadRaw(key.get(), L"Status", &type, &bytes)) return ERROR_SUCCESS;
    // Nine numbers of 4 bytes (version, seven status fields, process id) and an 8-byte start time
    // make 44 bytes. The size is tested before the first GetDword, which does not check bounds
    // itself.
    if (type != REG_BINARY || bytes.size() != 4 * 9 + 8 || GetDword(bytes, 0) != kStatusVersion)
        return ERROR_SUCCESS;  // an unreadable record counts as none: the service is stopped
    SERVICE_STATUS& s = record->status;
    s.dwServiceType = GetDword(bytes, 4);
    s.dwCurrentState = GetDword(bytes, 8);
    s.dwControlsAccepted = GetDword(bytes, 12);
    s.dwWin32ExitCode = GetDword(bytes, 16);
    s.dwServiceSpecificExitCode = GetDword(bytes, 20);
    s.dwCheckPoint = GetDword(bytes, 24);
    s.dwWaitHint = GetDword(bytes, 28);
    record->pid = GetDword(bytes, 32);
    // The low half is at offset 36 and the high half at 40, matching the order in WriteStatus.
    record->startTime = GetDword(bytes, 36) | (static_cast<uint64_t>(GetDword(bytes, 40)) << 32);
    return ERROR_SUCCESS;
}

DWORD WriteStatus(const std::wstring& name, const StatusRecord& record) {
    std::string bytes;
    const SERVICE_STATUS& s = record.status;
    // The order here is the stored layout and must agree with the offsets in ReadStatus.
    for (DWORD v : {kStatusVersion, s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, record.pid,
                    static_cast<DWORD>(record.startTime), static_cast<DWORD>(record.startTime >> 32)})
        PutDword(bytes, v);
    ServiceKey key(name, KEY_SET_VALUE);
    if (key.result() == ERROR_FILE_NOT_FOUND || key.result() == ERROR_KEY_DELETED) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (key.result() != ERROR_SUCCESS) return static_cast<DWORD>(key.result());
    return static_cast<DWORD>(RegSetValueExW(key.get(), L"Status", 0, REG_BINARY,
                                             reinterpret_cast<const BYTE*>(bytes.data()),
                                             static_cast<DWORD>(bytes.size())));
}

// A stopped or living service is answered without the lock; it is taken only when the recorded
// process seems to be dead. Pass lockHeld if the caller already has a ManagerLock: a second one
// opens the file anew, and its flock would wait forever for the first.
DWORD ReadLiveStatus(const std::wstring& name, StatusRecord* record, bool lockHeld) {
    DWORD result = ReadStatus(name, record);
    if (result != ERROR_SUCCESS || record->status.dwCurrentState == SERVICE_STOPPED) return result;
    if (ProcessAlive(record->pid, record->startTime)) return ERROR_SUCCESS;

    std::optional<ManagerLock> lock;
    if (!lockHeld) lock.emplace();
    // Read again under the lock: the process may have been started anew meanwhile.
    result = ReadStatus(name, record);
    if (result != ERROR_SUCCESS || record->status.dwCurrentState == SERVICE_STOPPED ||
        ProcessAlive(record->pid, record->startTime))
        return result;
    record->status.dwCurrentState = SERVICE_STOPPED;
    record->status.dwControlsAccepted = 0;
    record->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    record->status.dwCheckPoint = 0;
    record->status.dwWaitHint = 0;
    ServiceConfig config;
    // Writing a status would keep alive a record whose deletion was waiting for this stop. The
    // caller still gets the stopped status in *record.
    if (ReadConfig(name, &config) == ERROR_SUCCESS && config.markedForDelete) return RemoveRecord(name);
    return WriteStatus(name, *record);
}

// Returns field 22 of /proc/PID/stat, or 0 if there is no such process, it has ended or the text
// cannot be parsed.
uint64_t ProcessStartTime(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold blanks and parentheses: fields start after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie keeps its /proc entry until its parent collects it, but it no longer runs, so it
    // counts as ended.
    if (state == "Z" || state == "X" || state == "x") return 0;
    std::string skip;
    for (int field = 4; field < 22; ++field) fields >> skip;  // fields 4..21
    uint64_t start = 0;
    fields >> start;
    return fields ? start : 0;
}

// A process id can be given to a new process later; the start time tells that one from the process
// that was recorded.
bool ProcessAlive(DWORD pid, uint64_t startTime) {
    if (pid == 0) return false;
    uint64_t now = ProcessStartTime(static_cast<pid_t>(pid));
    return now != 0 && now == startTime;
}

ManagerLock::ManagerLock() {
    std::string folder = MachineFolder("services", 0755);
    if (folder.empty()) return;
    // O_CLOEXEC keeps the descriptor out of programs started while the lock is held; an inherited
    // copy would keep the flock in force after this object has closed its own.
    fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return;
    // A signal can interrupt the wait, so it is taken up again.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ManagerLock::~ManagerLock() {
    // Closing the descriptor releases the lock. The file itself stays, so that all processes go on
    // locking the same one.
    if (fd_ >= 0) close(fd_);
}

}  // namespace platform::service_detail
