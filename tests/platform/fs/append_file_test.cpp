/*
 * Exercises AppendFile and the helper functions beside it on real files below a temporary root.
 * The tests put files in place with a plain std::ofstream, act on them through the class, and read
 * them back with Contents, which does not go through it. They check who may hold a file at the
 * same time, where appended bytes land, which kinds of path are refused, and what a failed write
 * leaves behind.
 */
#include "platform/fs/append_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/core/winerror.h"
#include "tests/support/temp_root.h"

namespace {

using platform::AppendFile;
using platform::AppendFileOptions;
using platform::AppendHold;

// Reads in binary through a stream of its own, so the result is what is on disk. A file that
// cannot be opened gives an empty string.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

AppendFileOptions Held(AppendHold hold) {
    AppendFileOptions options;
    options.hold = hold;
    return options;
}

class AppendFileTest : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return root_.path() + "/" + name; }
    testsupport::TempRoot root_;
};

TEST_F(AppendFileTest, AnExclusiveHoldKeepsASecondOpenerOutUntilItCloses) {
    AppendFile first;
    ASSERT_EQ(first.Open(At("log"), Held(AppendHold::kFailAtOnce)), ERROR_SUCCESS);
    AppendFile second;
    EXPECT_EQ(second.Open(At("log"), Held(AppendHold::kFailAtOnce)), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(second.IsOpen());
    // Without a hold of its own an opener is not kept out.
    AppendFile beside;
    EXPECT_EQ(beside.Open(At("log"), Held(AppendHold::kNone)), ERROR_SUCCESS);

    first.Close();
    // The object whose Open was refused is used again here, so a refusal must leave it fit for
    // another try.
    EXPECT_EQ(second.Open(At("log"), Held(AppendHold::kFailAtOnce)), ERROR_SUCCESS);
}

TEST_F(AppendFileTest, AppendsGoToTheEndAndReadsStopThere) {
    { std::ofstream(At("log")) << "old|"; }
    AppendFileOptions options;
    options.readable = true;
    AppendFile file;
    ASSERT_EQ(file.Open(At("log"), options), ERROR_SUCCESS);
    ASSERT_EQ(file.Append("new"), ERROR_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(file.GetSize(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);

    char buffer[16] = {};
    size_t read = 0;
    // Offset 2 of the 7 bytes "old|new" leaves 5, fewer than the 16 asked for; that is a success
    // with read set to 5, not an error.
    ASSERT_EQ(file.ReadAt(2, buffer, sizeof buffer, &read), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, read), "d|new");
    ASSERT_EQ(file.Truncate(3), ERROR_SUCCESS);
    ASSERT_EQ(file.Append("!"), ERROR_SUCCESS);
    EXPECT_EQ(Contents(At("log")), "old!");
}

TEST_F(AppendFileTest, OnlyARegularFileIsOpenedAndALinkOnlyWhenAllowed) {
    std::filesystem::create_directory(At("folder"));
    ASSERT_EQ(::mkfifo(At("pipe").c_str(), 0600), 0);
    { std::ofstream(At("target")) << "keep"; }
    std::filesystem::create_symlink(At("target"), At("link"));

    AppendFile file;
    EXPECT_EQ(file.Open(At("folder"), {}), ERROR_ACCESS_DENIED);
    AppendFileOptions readable;
    readable.readable = true;
    // Neither open hangs on the pipe.
    EXPECT_NE(file.Open(At("pipe"), {}), ERROR_SUCCESS);
    EXPECT_EQ(file.Open(At("pipe"), readable), ERROR_ACCESS_DENIED);
    EXPECT_EQ(file.Open(At("missing/log"), {}), ERROR_FILE_NOT_FOUND);
    AppendFileOptions noLinks;
    noLinks.followLinks = false;
    EXPECT_NE(file.Open(At("link"), noLinks), ERROR_SUCCESS);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(Contents(At("target")), "keep");

    ASSERT_EQ(file.Open(At("link"), {}), ERROR_SUCCESS);
    ASSERT_EQ(file.Append("!"), ERROR_SUCCESS);
    EXPECT_EQ(Contents(At("target")), "keep!");
}

TEST_F(AppendFileTest, AShortWriteIsTakenBackOnlyUnderAnExclusiveHold) {
    // A file-size limit stops the write part-way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write over the limit returns an error instead of ending the process.
    // The hard limit drops to 8 as well, and an unprivileged process cannot raise it again, so
    // files written later in this process must stay within 8 bytes.
    rlimit limit{8, 8};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // left is the content expected after the failed append. Of the ten bytes only five fit, since
    // 3 + 5 = 8. Either exclusive hold cuts the file back to "abc"; without one, another opener
    // could have appended meanwhile, and the five bytes stay.
    struct Case {
        AppendHold hold;
        const char* left;
    } cases[] = {{AppendHold::kFailAtOnce, "abc"}, {AppendHold::kWait, "abc"}, {AppendHold::kNone, "abc12345"}};
    int n = 0;
    for (const Case& c : cases) {
        std::string path = At("log" + std::to_string(n++));
        { std::ofstream(path) << "abc"; }
        AppendFile file;
        ASSERT_EQ(file.Open(path, Held(c.hold)), ERROR_SUCCESS);
        EXPECT_EQ(file.Append("1234567890"), ERROR_FILE_TOO_LARGE);
        file.Close();
        EXPECT_EQ(Contents(path), c.left) << static_cast<int>(c.hold);
    }
}

TEST_F(AppendFileTest, RenameNeverReplacesAnExistingName) {
    { std::ofstream(At("a")) << "a"; }
    { std::ofstream(At("b")) << "b"; }
    EXPECT_EQ(platform::RenameNoReplace(At("a"), At("b")), ERROR_FILE_EXISTS);
    EXPECT_EQ(Contents(At("a")), "a");
    EXPECT_EQ(Contents(At("b")), "b");
    EXPECT_EQ(platform::RenameNoReplace(At("a"), At("c")), ERROR_SUCCESS);
    EXPECT_EQ(Contents(At("c")), "a");

    uint64_t size = 0;
    EXPECT_EQ(platform::GetFileSizeOf(At("c"), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(platform::GetFileSizeOf(At("a"), &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(AppendFileTest, AFolderIsKeptFromOthersWritingOnlyWhenItIsTheCallersOwn) {
    std::filesystem::create_directory(At("open"));
    ASSERT_EQ(::chmod(At("open").c_str(), 01777), 0);
    EXPECT_TRUE(platform::KeepFolderWritableByOwnerOnly(At("open")));
    struct stat info {};
    ASSERT_EQ(::stat(At("open").c_str(), &info), 0);
    // 0777 loses the write bits of group and others (022) and becomes 0755; the sticky bit 01000
    // must survive.
    EXPECT_EQ(info.st_mode & 07777, 01755u);

    std::filesystem::create_directory_symlink(At("open"), At("link"));
    { std::ofstream(At("file")) << "x"; }
    // The link leads to a folder that would itself be accepted, so it is refused for being a link.
    for (const char* refused : {"link", "file", "missing"}) {
        EXPECT_FALSE(platform::KeepFolderWritableByOwnerOnly(At(refused))) << refused;
    }
}

}  // namespace
