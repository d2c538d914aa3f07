#include "platform/core/atomic_file.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/winerror.h"
#include "tests/support/temp_root.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Reads at most 1 MiB. A failed read is recorded but does not stop the test, so the caller goes on
// to compare whatever is in the string.
std::string Read(const std::string& path) {
    std::string out;
    EXPECT_EQ(ReadWholeFile(path, 1 << 20, &out), ERROR_SUCCESS) << path;
    return out;
}

// Calling rfind with position 0 can match only at the start of the name, so this is a prefix test.
// It sees temp files only in the folder it is given.
std::vector<std::string> TempFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".tmp-", 0) == 0) names.push_back(e.path().string());
    return names;
}

// Uses lstat so that a link would show its own mode, not its target's. The mask drops the file
// type bits and keeps the permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class AtomicFile : public ::testing::Test {
protected:
    // The hook outlives a single write, and the tests install lambdas that refer to their own
    // locals, so it must be gone before the next test writes anything.
    void TearDown() override { SetAtomicWriteFaultForTesting(nullptr); }
    testsupport::TempRoot root;
    // Must stay declared after root, because members are initialised in order of declaration and
    // this one uses root's path.
    std::string file = root.path() + "/state.bin";
};

}  // namespace

TEST_F(AtomicFile, ReplacesContentWithTheModeAskedForAndLeavesNoTempFile) {
    // Under this umask a file merely created with 0644 would end up as 0600, so the check for 0644
    // proves that the requested mode wins.
    mode_t old = umask(077);
    ASSERT_EQ(WriteFileAtomically(file, "first", 0644), ERROR_SUCCESS);
    umask(old);
    EXPECT_EQ(ModeOf(file), 0644u);
    // The length is given because the text holds a NUL: three letters, the NUL and three more make
    // 7 bytes.
    ASSERT_EQ(WriteFileAtomically(file, std::string("sec\0ond", 7), 0600), ERROR_SUCCESS);
    EXPECT_EQ(Read(file), std::string("sec\0ond", 7));
    EXPECT_EQ(ModeOf(file), 0600u);
    ASSERT_EQ(WriteFileAtomically(file, ""), ERROR_SUCCESS);
    EXPECT_EQ(Read(file), "");
    EXPECT_TRUE(TempFilesIn(root.path()).empty());
}

TEST_F(AtomicFile, AFailedStepKeepsTheOldContentAndRemovesTheTempFile) {
    ASSERT_EQ(WriteFileAtomically(file, "old content"), ERROR_SUCCESS);
    // Each row fails one step with an errno and names the Windows code that must come back. EIO
    // and EXDEV both fall under the general failure code.
    const struct {
        AtomicWriteStep step;
        int err;
        DWORD expected;
    } cases[] = {
        {AtomicWriteStep::kCreateTemp, EACCES, ERROR_ACCESS_DENIED},
        {AtomicWriteStep::kWrite, ENOSPC, ERROR_DISK_FULL},
        {AtomicWriteStep::kSyncFile, EIO, ERROR_GEN_FAILURE},
        {AtomicWriteStep::kRename, EXDEV, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        SetAtomicWriteFaultForTesting([&](AtomicWriteStep step, const std::string&) {
            return step == c.step ? c.err : 0;
        });
        EXPECT_EQ(WriteFileAtomically(file, "new content that is longer"), c.expected) << int(c.step);
        EXPECT_EQ(Read(file), "old content") << int(c.step);
        EXPECT_TRUE(TempFilesIn(root.path()).empty()) << int(c.step);
    }
}

TEST_F(AtomicFile, AWriterKilledBeforeTheRenameLeavesTheOldFileWhole) {
    ASSERT_EQ(WriteFileAtomically(file, "old content"), ERROR_SUCCESS);
    for (AtomicWriteStep at : {AtomicWriteStep::kWrite, AtomicWriteStep::kRename}) {
        SetAtomicWriteFaultForTesting([&](AtomicWriteStep step, const std::string&) {
            return step == at ? kSimulateCrash : 0;
        });
        EXPECT_NE(WriteFileAtomically(file, "new content"), ERROR_SUCCESS);
        EXPECT_EQ(Read(file), "old content");
        auto temps = TempFilesIn(root.path());
        ASSERT_EQ(temps.size(), 1u);
        // What a killed writer leaves is its own half or whole temp file, never the target.
        EXPECT_EQ(Read(temps[0]), at == AtomicWriteStep::kWrite ? "new c" : "new content");
        EXPECT_TRUE(IsAtomicWriteTempName(fs::path(temps[0]).filename().string()));
        fs::remove(temps[0]);
    }
    SetAtomicWriteFaultForTesting([](AtomicWriteStep step, const std::string&) {
        return step == AtomicWriteStep::kSyncFolder ? kSimulateCrash : 0;
    });
    WriteFileAtomically(file, "new content");
    EXPECT_EQ(Read(file), "new content");
}

TEST_F(AtomicFile, ASymbolicLinkAtTheTargetIsReplacedNotFollowed) {
    std::string elsewhere = root.path() + "/elsewhere";
    ASSERT_EQ(WriteFileAtomically(elsewhere, "untouched"), ERROR_SUCCESS);
    fs::create_symlink(elsewhere, file);
    ASSERT_EQ(WriteFileAtomically(file, "mine"), ERROR_SUCCESS);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(Read(file), "mine");
    EXPECT_EQ(Read(elsewhere), "untouched");
}

TEST_F(AtomicFile, WritingIntoAMissingFolderIsAPathError) {
    EXPECT_EQ(WriteFileAtomically(root.path() + "/no/such/file", "x"), ERROR_PATH_NOT_FOUND);
    // An empty path is refused as a bad name, not reported as a missing folder.
    EXPECT_EQ(WriteFileAtomically("", "x"), ERROR_INVALID_NAME);
}

TEST_F(AtomicFile, ExclusiveCreationKeepsTheFirstWriter) {
    ASSERT_EQ(CreateFileExclusive(file, "winner", 0600), ERROR_SUCCESS);
    EXPECT_EQ(CreateFileExclusive(file, "loser", 0600), ERROR_FILE_EXISTS);
    EXPECT_EQ(Read(file), "winner");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_TRUE(TempFilesIn(root.path()).empty());
}

TEST_F(AtomicFile, ReadRefusesWhatIsTooLargeOrNotAFile) {
    ASSERT_EQ(WriteFileAtomically(file, "12345"), ERROR_SUCCESS);
    std::string out = "unchanged";
    // The limit is inclusive: 5 bytes are refused at 4 and accepted at 5. A refusal leaves the
    // output string alone.
    EXPECT_EQ(ReadWholeFile(file, 4, &out), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(ReadWholeFile(file, 5, &out), ERROR_SUCCESS);
    EXPECT_EQ(out, "12345");

    std::string fifo = root.path() + "/fifo";
    // Nobody writes to this fifo, so an ordinary blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadWholeFile(fifo, 100, &out), ERROR_ACCESS_DENIED);  // and does not hang
    EXPECT_EQ(ReadWholeFile(root.path(), 100, &out), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadWholeFile(root.path() + "/missing", 100, &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(out, "12345");
}

TEST_F(AtomicFile, DurableRemovalReportsAMissingFile) {
    ASSERT_EQ(WriteFileAtomically(file, "x"), ERROR_SUCCESS);
    EXPECT_EQ(RemoveFileDurably(file), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(RemoveFileDurably(file), ERROR_FILE_NOT_FOUND);
}

TEST(AtomicFileTempName, OnlyTheNamesOfItsOwnTemporaryFilesAreTaken) {
    EXPECT_TRUE(IsAtomicWriteTempName(".tmp-0123456789abcdef"));
    for (const char* other : {".tmp-0123456789abcde", ".tmp-0123456789abcdef0", ".tmp-0123456789ABCDEF",
                              ".tmp-0123456789abcdeg", "tmp-0123456789abcdef0", ".tmp-", "",
                              "x.tmp-0123456789abcde"})
        EXPECT_FALSE(IsAtomicWriteTempName(other)) << other;
}
