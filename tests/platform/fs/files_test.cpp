/*
 * Checks Windows-style file calls and two helpers against real files below a temporary root, which
 * are made through narrow paths and passed to the calls as wide ones. Where an error code matters,
 * GetLastError is read right after the failing call, since a later call may change it.
 */
#include "platform/fs/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "tests/support/temp_root.h"

namespace {

class FilesTest : public ::testing::Test {
protected:
    std::wstring At(const std::string& rel) { return platform::FromUtf8(root_.path() + "/" + rel); }
    void Touch(const std::string& rel) { std::ofstream(root_.path() + "/" + rel) << "x"; }
    testsupport::TempRoot root_;
};

TEST_F(FilesTest, AttributesAndDirectoriesWithWindowsErrors) {
    Touch("file");
    // At("") is the root with a trailing slash, and the whole attribute word must be the directory
    // bit alone.
    EXPECT_EQ(GetFileAttributesW(At("").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(At("file").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(GetFileAttributesW(At("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(CreateDirectoryW(At("dir").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(At("dir").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(At("no/parent").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(_waccess(At("file").c_str(), 0), 0);
    EXPECT_EQ(_waccess(At("missing").c_str(), 0), -1);
}

TEST_F(FilesTest, FileNameMatchesWithoutCaseOnlyWhenUnambiguous) {
    Touch("Program_GB.Lan");
    EXPECT_EQ(platform::MatchFileNameNoCase(At("program_gb.lan")), At("Program_GB.Lan"));
    EXPECT_EQ(platform::MatchFileNameNoCase(At("Program_GB.Lan")), At("Program_GB.Lan"));
    EXPECT_EQ(platform::MatchFileNameNoCase(At("other.lan")), At("other.lan"));
    // Only the last component is matched.
    std::filesystem::create_directories(root_.path() + "/Sub");
    Touch("Sub/a.Lan");
    // The folder is Sub, so "sub" does not exist on a case-sensitive file system; its spelling is
    // not repaired and the path comes back unchanged, file name included.
    EXPECT_EQ(platform::MatchFileNameNoCase(At("sub/A.LAN")), At("sub/A.LAN"));
    Touch("x.lan");
    Touch("X.LAN");
    // Two files now match and neither spelling is exact, so the path is returned as given rather
    // than one being picked.
    EXPECT_EQ(platform::MatchFileNameNoCase(At("x.Lan")), At("x.Lan"));
}

TEST_F(FilesTest, CanEnterOnlyDirectories) {
    Touch("file");
    EXPECT_TRUE(platform::CanEnterDirectory(At("")));
    EXPECT_FALSE(platform::CanEnterDirectory(At("file")));
    EXPECT_FALSE(platform::CanEnterDirectory(At("missing")));
    EXPECT_FALSE(platform::CanEnterDirectory(L""));
}

}  // namespace
