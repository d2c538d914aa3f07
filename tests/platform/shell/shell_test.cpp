/*
 * Checks the Windows folder, module and path functions against real directories and the real
 * program file. The folder tests work below a TempRoot, and one of them points TESMIRA_ROOT
 * elsewhere to force failures. Much of the checking concerns the caller's buffer: what is written,
 * what is cleared, what stays untouched, and whether a returned length counts the terminator.
 * Buffers therefore often start with known text, so that a missing write shows.
 */
#include "platform/shell/shell.h"

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission bits together with the set-id and sticky bits.
    return st.st_mode & 07777;
}

std::string Narrow(const wchar_t* text) { return platform::ToUtf8(text); }

}  // namespace

TEST(ShellFolders, EachFolderIsMadeUnderTheMachineRootAndPerUserOnesArePrivate) {
    testsupport::TempRoot root;
    // Folders of a user are kept apart by the effective user id.
    const std::string user = root.path() + "/users/" + std::to_string(geteuid());
    const struct {
        int csidl;
        std::string path;
    } cases[] = {
        {CSIDL_LOCAL_APPDATA, user + "/AppData/Local"},
        {CSIDL_APPDATA | CSIDL_FLAG_CREATE, user + "/AppData/Roaming"},
        {CSIDL_PERSONAL, user + "/Documents"},
        {CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, root.path() + "/ProgramData"},
        {CSIDL_COMMON_DOCUMENTS, root.path() + "/Public/Documents"},
        {CSIDL_WINDOWS, root.path() + "/Windows"},
    };
    for (const auto& c : cases) {
        wchar_t buffer[MAX_PATH] = {};
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, buffer), S_OK) << c.path;
        EXPECT_EQ(Narrow(buffer), c.path);
        EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
        wchar_t again[MAX_PATH] = {};
        // This call takes a bare folder number, so the flag bits are removed. FALSE asks for no
        // creation; the call above has already made the folder.
        EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, again, c.csidl & ~CSIDL_FLAG_MASK, FALSE));
        EXPECT_EQ(Narrow(again), c.path);
    }
    // Only the bits of group and others have to be clear. The check is on the user's top folder,
    // which closes off everything below it.
    EXPECT_EQ(ModeOf(user) & 077, 0u);
}

TEST(ShellFolders, RefusalsLeaveAnEmptyPath) {
    testsupport::TempRoot root;
    const struct {
        int csidl;
        HANDLE token;
        DWORD flags;
    } cases[] = {
        {0x7F, nullptr, SHGFP_TYPE_CURRENT},                    // no such folder
        {CSIDL_APPDATA | 0x0100, nullptr, SHGFP_TYPE_CURRENT},  // an unknown flag
        {CSIDL_APPDATA, reinterpret_cast<HANDLE>(8), SHGFP_TYPE_CURRENT},
        {CSIDL_APPDATA, nullptr, 7},
    };
    for (const auto& c : cases) {
        // Old text in the buffer shows whether a refusal really clears it.
        wchar_t buffer[MAX_PATH] = L"stale";
        EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, c.token, c.flags, buffer), E_INVALIDARG) << c.csidl;
        EXPECT_EQ(buffer[0], L'\0');
    }
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST(ShellFolders, AFolderThatCannotBeMadeOrDoesNotFitFails) {
    testsupport::TempRoot root;
    // A plain file stands where a folder would be needed, so creation fails for every user, root
    // included.
    std::ofstream(root.path() + "/file") << "x";
    setenv("TESMIRA_ROOT", (root.path() + "/file/below").c_str(), 1);
    wchar_t buffer[MAX_PATH] = L"stale";
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, buffer), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_LOCAL_APPDATA, TRUE));
    // Cleared first, so the error found afterwards must come from the call.
    SetLastError(0);
    EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // The added part alone has 1 + 200 + 1 + 60 = 262 characters, already more than MAX_PATH
    // holds. Each folder name stays below the usual limit of 255, so the length of the whole path
    // is what fails.
    std::string deep = root.path() + "/" + std::string(200, 'd') + "/" + std::string(60, 'e');
    setenv("TESMIRA_ROOT", deep.c_str(), 1);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, 0, buffer), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(buffer[0], L'\0');
}

TEST(ShellFolders, WindowsDirectoryReportsTheSizeItNeeds) {
    testsupport::TempRoot root;
    const std::wstring expected = platform::FromUtf8(root.path() + "/Windows");
    wchar_t buffer[MAX_PATH] = {};
    EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), expected.size());
    EXPECT_EQ(std::wstring(buffer), expected);

    wchar_t small[4] = {L'a', L'b', L'c', L'\0'};
    // A buffer that is too small gets the size needed, with the terminator; one that fits gets the
    // length without it. For a path of 20 characters, a size of 20 returns 21 and a size of 21
    // returns 20.
    EXPECT_EQ(GetWindowsDirectoryW(small, 4), expected.size() + 1);
    EXPECT_EQ(std::wstring(small), L"abc");  // untouched
    EXPECT_EQ(GetWindowsDirectoryW(buffer, static_cast<UINT>(expected.size())), expected.size() + 1);
    EXPECT_EQ(GetWindowsDirectoryW(buffer, static_cast<UINT>(expected.size() + 1)), expected.size());
}

TEST(ModuleFileName, TheProgramsOwnPathAndWindowsTruncation) {
    // The kernel's own record of the running program, independent of the function under test.
    const std::wstring exe = platform::FromUtf8(fs::read_symlink("/proc/self/exe").string());
    wchar_t buffer[1024] = {};
    ASSERT_EQ(GetModuleFileNameW(nullptr, buffer, 1024), exe.size());
    EXPECT_EQ(std::wstring(buffer), exe);

    // An address inside the program names the program, by its full path.
    static int inProgram = 0;
    std::memset(buffer, 0, sizeof buffer);
    ASSERT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&inProgram), buffer, 1024), exe.size());
    EXPECT_EQ(std::wstring(buffer), exe);

    // Cut to nSize - 1 characters and a terminator, nSize returned.
    wchar_t small[6];
    // Six characters are filled but only five are offered, so the last '#' shows whether the call
    // wrote past its limit.
    std::wmemset(small, L'#', 6);
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // With a size of 5, four characters and the terminator fit: "/usr/bin/x" would become "/usr".
    EXPECT_EQ(std::wstring(small), exe.substr(0, 4));
    EXPECT_EQ(small[5], L'#');
    // The cut result and the full one on the next line return the same number, so the length alone
    // does not tell them apart.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(exe.size())), exe.size());  // no room for the NUL
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(exe.size() + 1)), exe.size());
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 0), 0u);
    // A size of 0 writes nothing; the first character is still that of the cut path above.
    EXPECT_EQ(small[0], exe[0]);
}

TEST(ModuleFileName, ASharedObjectIsNamedByAnAddressInsideIt) {
    // A function from a shared library, looked up at run time, gives an address outside the
    // program itself.
    void* symbol = dlsym(RTLD_DEFAULT, "dladdr");
    ASSERT_NE(symbol, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0);
    wchar_t buffer[1024] = {};
    DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(symbol), buffer, 1024);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(buffer[0], L'/');
    // The loader may know the library by a path with links in it, so that path is resolved before
    // the two are compared.
    EXPECT_EQ(fs::canonical(info.dli_fname), fs::path(platform::ToUtf8(buffer)));

    SetLastError(0);
    // No loaded module contains this address.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(16), buffer, 1024), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(PathAppend, JoinsWithOneSeparatorWithinMaxPath) {
    const struct {
        const wchar_t* path;
        const wchar_t* more;
        const wchar_t* result;
    } cases[] = {
        {L"/data", L"VELTRANO", L"/data/VELTRANO"},
        {L"/data/", L"VELTRANO", L"/data/VELTRANO"},
        {L"/data", L"//Indexes", L"/data/Indexes"},  // stays below the path
        {L"/data", L"", L"/data"},
        {L"", L"name", L"name"},
        {L"/", L"x", L"/x"},
    };
    for (const auto& c : cases) {
        wchar_t buffer[MAX_PATH] = {};
        // PathAppendW changes its first argument in place, so the constant text is copied into a
        // buffer of full size.
        std::wcscpy(buffer, c.path);
        EXPECT_TRUE(PathAppendW(buffer, c.more)) << Narrow(c.path);
        EXPECT_EQ(std::wstring(buffer), c.result);
    }

    wchar_t buffer[MAX_PATH] = {};
    // 250 + 1 separator + 8 = 259 characters, and the terminator fills the 260 of MAX_PATH. With 9
    // characters more there is no room, and the path must stay as it was.
    std::wstring base(250, L'a');
    std::wcscpy(buffer, base.c_str());
    EXPECT_TRUE(PathAppendW(buffer, L"12345678"));  // 259 characters and the NUL
    // The successful call has lengthened the path, so it is set back before the next try.
    std::wcscpy(buffer, base.c_str());
    EXPECT_FALSE(PathAppendW(buffer, L"123456789"));
    EXPECT_EQ(std::wstring(buffer), base);
    EXPECT_FALSE(PathAppendW(buffer, nullptr));
    EXPECT_FALSE(PathAppendW(nullptr, L"x"));
}
