/*
 * Finds or makes the directory for the stack files and turns a server name into a file name that
 * is legal there. The Windows directory is used only after the walk down from a shell folder, one
 * directory at a time, has failed. File names are built from UTF-8 bytes, escaped first and
 * shortened after, so the length limit applies to the escaped form. No state is kept between
 * calls.
 */
#include "dbserver/reflection/reflector_folder.h"

#include <cstdint>
#include <string>

#include "platform/core/casefold.h"
#include "platform/core/winerror.h"
#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/fs/files.h"
#include "platform/shell/shell.h"

namespace {

// Room for the stack's own extension and for the ".corrupt.<time>" and ".bad" names made
// beside it, within the 255 bytes of a file name.
constexpr size_t kMaxEscapedNameBytes = 160;

// Neither '%' nor '~' is in this set, so a '%' in the result begins an escape and a '~' begins the
// hash, never a character of the name.
bool KeepsItsByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// FNV-1a of the name without regard to letter case, so that two spellings of one server that
// are cut give one file name apart from letter case.
uint64_t NameHash(const std::string& foldedUtf8) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : foldedUtf8) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

HRESULT AppendAndCreateDirectory(CString& path, const wchar_t* name) {
    CString next = AppendPathComponent(path, name);
    if (GetFileAttributesW(next) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(next, nullptr)) {
        // Another thread or process may make the directory between the test and this call, so
        // "already exists" counts as success. The caller's path changes only once the directory is
        // there.
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
    }
    path = next;
    return S_OK;
}

CString AppendPathComponent(const CString& folder, const CString& name) {
    CString joined = folder;
    if (joined.GetLength() == 0 || joined.GetString()[joined.GetLength() - 1] != L'/') joined += L"/";
    joined += name;
    return joined;
}

HRESULT CreateReflectorFolder(const wchar_t* folderName, CString& folder) {
    const int shellFolders[] = {CSIDL_LOCAL_APPDATA, CSIDL_APPDATA, CSIDL_COMMON_APPDATA, CSIDL_PERSONAL};
    HRESULT hr = E_FAIL;
    CString path;
    for (int csidl : shellFolders) {
        wchar_t buffer[MAX_PATH];
        hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
        if (SUCCEEDED(hr)) {
            path = buffer;
            break;
        }
    }
    if (FAILED(hr)) return hr;
    // The walk uses the local path, so a failure at any level leaves the caller's folder
    // untouched.
    for (const wchar_t* name : {L"VELTRANO", L"VELTRANO VLT", folderName}) {
        hr = AppendAndCreateDirectory(path, name);
        if (FAILED(hr)) return hr;
    }
    folder = path;
    return S_OK;
}

HRESULT GetReflectorFolder(const wchar_t* folderName, CString& folder) {
    HRESULT hr = CreateReflectorFolder(folderName, folder);
    if (SUCCEEDED(hr)) return hr;
    wchar_t windows[MAX_PATH];
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    // When the buffer is too small the call returns the size it needs and sets no error, which is
    // why that case gets a fixed code below.
    if (length == 0 || length >= MAX_PATH) {
        folder = L"";
        DWORD error = GetLastError();
        return length != 0 ? HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) : (error ? HRESULT_FROM_WIN32(error) : hr);
    }
    folder = windows;
    return S_OK;
}

CString ReflectorFileBase(const CString& serverName) {
    const std::string utf8 = platform::ToUtf8(serverName.GetString());
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : utf8) {
        if (KeepsItsByte(c)) {
            escaped += static_cast<char>(c);
        } else {
            // A space (0x20) becomes "%20", so "a b" gives "RflctCmd.a%20b".
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 0xF];
        }
    }
    if (escaped.size() > kMaxEscapedNameBytes) {
        char suffix[18];
        uint64_t hash = NameHash(platform::ToUtf8(platform::UpperCase(serverName.GetString())));
        suffix[0] = '~';
        for (int i = 0; i < 16; ++i) suffix[1 + i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
        suffix[17] = '\0';
        // 143 bytes of the name plus '~' and 16 hex digits make 160. Only a '%' in the last two
        // places kept, 141 or 142, has lost digits; cutting there gives 158 or 159 bytes in all.
        escaped.resize(kMaxEscapedNameBytes - 17);
        // Never cut inside an escape.
        for (size_t i = escaped.size() >= 2 ? escaped.size() - 2 : 0; i < escaped.size(); ++i) {
            if (escaped[i] == '%') {
                escaped.resize(i);
                break;
            }
        }
        escaped += suffix;
    }
    CString base = L"RflctCmd.";
    base += platform::FromUtf8(escaped).c_str();
    return base;
}
