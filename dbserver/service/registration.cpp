/*
 * Writes and removes the registry entries that make the program known to COM and to the event log,
 * and finds the program's own path. The COM entries go through SetText and DeleteTree, and First
 * reduces several results to one code. The callers fetch ProgramPath first and pass it in, because
 * the type library and event source entries both store it.
 */
#include "dbserver/service/registration.h"

#include <vector>

#include "dbserver/service/service_module.h"
#include "platform/core/winerror.h"
#include "platform/registry/registry_api.h"
#include "platform/shell/shell.h"

namespace {

constexpr wchar_t kTypeLibVersion[] = L"1.0";

// The size handed to the registry counts bytes, not characters, which is why the text is turned
// into a byte string first. SHSetValueW creates a missing subkey, so callers need not create the
// path.
DWORD SetText(HKEY parent, const std::wstring& subKey, const wchar_t* valueName, const std::wstring& text) {
    std::string bytes = platform::RegStringBytes(text);
    return static_cast<DWORD>(SHSetValueW(parent, subKey.c_str(), valueName, REG_SZ, bytes.data(),
                                          static_cast<DWORD>(bytes.size())));
}

DWORD DeleteTree(HKEY parent, const std::wstring& subKey) {
    LONG result = RegDeleteTreeW(parent, subKey.c_str());
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(result);
}

// The braced list is evaluated in full, left to right, before this function starts. So every write
// or delete in a caller's list is carried out even when an early one fails, and the first failure
// is the code returned.
DWORD First(std::initializer_list<DWORD> results) {
    for (DWORD r : results)
        if (r != ERROR_SUCCESS) return r;
    return ERROR_SUCCESS;
}

std::wstring TypeLibKey() { return std::wstring(L"TypeLib\\") + kLibIdText; }

}  // namespace

DWORD RegisterAppIdKeys() {
    std::wstring appId = std::wstring(L"AppID\\") + kAppIdText;
    return First({SetText(HKEY_CLASSES_ROOT, appId, nullptr, kServiceName),
                  SetText(HKEY_CLASSES_ROOT, L"AppID\\TesmiraDbServer.EXE", L"AppID", kAppIdText)});
}

DWORD UnregisterAppIdKeys() {
    return First({DeleteTree(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + kAppIdText),
                  DeleteTree(HKEY_CLASSES_ROOT, L"AppID\\TesmiraDbServer.EXE")});
}

DWORD RegisterTypeLibraryKeys(const std::wstring& programPath) {
    std::wstring version = TypeLibKey() + L"\\" + kTypeLibVersion;
    std::wstring folder = programPath.substr(0, programPath.rfind(L'/') == std::wstring::npos
                                                    ? 0
                                                    : programPath.rfind(L'/'));
    return First({SetText(HKEY_CLASSES_ROOT, version, nullptr, L"TESMIRADBSERVERLib"),
                  SetText(HKEY_CLASSES_ROOT, version + L"\\0\\win64", nullptr, programPath),
                  SetText(HKEY_CLASSES_ROOT, version + L"\\FLAGS", nullptr, L"0"),
                  SetText(HKEY_CLASSES_ROOT, version + L"\\HELPDIR", nullptr, folder)});
}

// The version goes first, because the library's key may be removed only when no other version
// remains under it.
DWORD UnregisterTypeLibraryKeys() {
    DWORD result = DeleteTree(HKEY_CLASSES_ROOT, TypeLibKey() + L"\\" + kTypeLibVersion);
    if (result != ERROR_SUCCESS) return result;
    HKEY library = nullptr;
    // A library key that cannot be opened ends the work as a success.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, TypeLibKey().c_str(), 0, KEY_READ, &library) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    DWORD subKeys = 0;
    LONG info = RegQueryInfoKeyW(library, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    // Closed before the result is looked at, so that the handle is released on both paths and is
    // not open during the delete below.
    RegCloseKey(library);
    if (info != ERROR_SUCCESS) return static_cast<DWORD>(info);
    return subKeys == 0 ? DeleteTree(HKEY_CLASSES_ROOT, TypeLibKey()) : ERROR_SUCCESS;
}

DWORD RegisterEventSourceKey(const std::wstring& sourceName, const std::wstring& programPath) {
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + sourceName;
    HKEY key = nullptr;
    // Opens the key if it exists already, so registering again just overwrites the values.
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    std::string file = platform::RegStringBytes(programPath);
    DWORD types = 7;
    result = RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.data()),
                            static_cast<DWORD>(file.size()));
    // The second value is written only after the first succeeded, so the result keeps the code of
    // the first failure.
    if (result == ERROR_SUCCESS)
        result = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                sizeof types);
    RegCloseKey(key);
    return static_cast<DWORD>(result);
}

std::wstring ProgramPath() {
    // The path may be longer than MAX_PATH here: grow until it fits rather than cut it.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        // The buffer grows from 260 characters to 520, then 1040, until the length returned is
        // smaller than the buffer.
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return std::wstring(buffer.data(), length);  // a cut path returns the size
        buffer.resize(buffer.size() * 2);
    }
}
