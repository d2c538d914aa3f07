/*
 * Checks the persisted command lists against the bytes of their file: a version, a count, one size
 * for each entry, all 32-bit, and then the entries' bytes without gaps. Each change to a list
 * saves it whole, and a list that becomes empty deletes its file, so the tests compare the file
 * after single calls. Files written by hand show what a load accepts and refuses, and faults
 * injected into the atomic write show what a failed save leaves behind. The last test kills a
 * saving process to show that a save replaces the file whole or not at all.
 */
#include "dbserver/cmdstack/persisted_cmd_stack.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/com/com_error.h"
#include "tests/support/temp_root.h"

namespace {

// Copies the value as it lies in memory, so the expected files are in the byte order of the
// machine that runs the test.
std::string Int32(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// A missing file reads as an empty string, just like an empty one, so tests that mean "deleted"
// ask exists() instead.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a list is built on it.
void WriteBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::shared_ptr<Blob> BlobOf(const std::string& bytes) {
    auto blob = std::make_shared<Blob>();
    blob->mvWrite(bytes.data(), static_cast<DWORD>(bytes.size()));
    // Puts the blob at its start after writing, which is also where a loaded entry stands.
    blob->position = 0;
    return blob;
}

std::string BytesOf(const Blob& blob) { return std::string(reinterpret_cast<const char*>(blob.data), blob.size); }

class CmdStackTest : public ::testing::Test {
protected:
    std::string Path() const { return root_.path() + "/RflctCmd.as1.qcmd"; }
    std::wstring WPath() const { return platform::FromUtf8(Path()); }

    // A new fixture, and with it a new root, is made for each test, so no test finds the file of
    // another.
    testsupport::TempRoot root_;
};

}  // namespace

TEST_F(CmdStackTest, EveryChangeRewritesTheFileAndAnEmptyListDeletesIt) {
    PersistedCmdVector stack(WPath());
    stack.mvPushBack(BlobOf("abc"));
    stack.mvPushBack(BlobOf("de"));
    stack.mvPushBack(BlobOf("fghi"));
    // Version 1, count 3, sizes 3, 2 and 4, then nine bytes of entries. Only the sizes tell where
    // one entry ends and the next begins.
    EXPECT_EQ(FileBytes(Path()), Int32(1) + Int32(3) + Int32(3) + Int32(2) + Int32(4) + "abcdefghi");

    // Erasing "de" returns the entry that moved into its place, "fghi". It is checked against
    // end() before being read.
    auto next = stack.moErase(stack.begin() + 1);
    ASSERT_NE(next, stack.end());
    EXPECT_EQ(BytesOf(**next), "fghi");
    EXPECT_EQ(FileBytes(Path()), Int32(1) + Int32(2) + Int32(3) + Int32(4) + "abcfghi");

    stack.mvPopFront();
    EXPECT_EQ(FileBytes(Path()), Int32(1) + Int32(1) + Int32(4) + "fghi");

    stack.moErase(stack.begin());
    EXPECT_TRUE(stack.mbEmpty());
    EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(CmdStackTest, ListReadsBackWhatWasSavedAndSharesItsEntries) {
    auto shared = BlobOf("xyz");
    {
        PersistedCmdQueue queue(WPath());
        // An entry of no bytes is kept and takes its place in the file as a size of 0.
        queue.mvPushBack(BlobOf(""));
        queue.mvPushBack(shared);
        EXPECT_EQ(queue.moFront().get(), queue.begin()->get());
        // The list holds the caller's own blob, not a copy, so the pointers are equal.
        EXPECT_EQ((queue.begin() + 1)->get(), shared.get());
    }
    // The first queue ended with its block, so what is found here can come from the file alone.
    PersistedCmdQueue again(WPath());
    ASSERT_EQ(again.muiCount(), 2u);
    EXPECT_EQ(again.moFront()->size, 0u);
    EXPECT_EQ(BytesOf(*again.moBack()), "xyz");
    EXPECT_EQ(again.moBack()->position, 0u);
}

TEST_F(CmdStackTest, OperationsWithoutCallersSaveToo) {
    PersistedCmdStack stack(WPath());
    // Unlike mvPushBack, which keeps an empty entry, this one drops it, and no file is made.
    stack.mvPushBackNotEmpty(BlobOf(""));
    EXPECT_TRUE(stack.mbEmpty());
    EXPECT_FALSE(std::filesystem::exists(Path()));
    stack.mvPushBack(BlobOf("a"));
    // Goes in front of "a", so the list is b, a, c before moTakeBack removes and returns "c".
    stack.moInsert(stack.begin(), BlobOf("b"));
    stack.mvPushBack(BlobOf("c"));
    EXPECT_EQ(BytesOf(*stack.moTakeBack()), "c");
    EXPECT_EQ(FileBytes(Path()), Int32(1) + Int32(2) + Int32(1) + Int32(1) + "ba");
    stack.moErase(stack.begin(), stack.end());
    EXPECT_FALSE(std::filesystem::exists(Path()));
    stack.mvPushBack(BlobOf("d"));
    stack.mvClear();
    EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(CmdStackTest, LoadTakesWhatTheFileHolds) {
    {
        PersistedCmdStack missing(WPath());
        EXPECT_TRUE(missing.mbEmpty());
    }
    // Version is not checked, bytes after the last entry are ignored.
    const std::string odd = Int32(7) + Int32(1) + Int32(3) + "xyz" + "trailing";
    WriteBytes(Path(), odd);
    {
        PersistedCmdStack stack(WPath());
        ASSERT_EQ(stack.muiCount(), 1u);
        EXPECT_EQ(BytesOf(*stack.moFront()), "xyz");
        // Loading alone does not write, so the odd version and the trailing bytes are still there.
        // The next change writes the file anew as version 1, without them.
        EXPECT_EQ(FileBytes(Path()), odd);  // never changed, never saved
        stack.mvPushBack(BlobOf("q"));
        EXPECT_EQ(FileBytes(Path()), Int32(1) + Int32(2) + Int32(3) + Int32(1) + "xyzq");
    }
    // A count of 0 is an empty list whose file stays until the next save.
    WriteBytes(Path(), Int32(1) + Int32(0));
    PersistedCmdStack empty(WPath());
    EXPECT_TRUE(empty.mbEmpty());
    EXPECT_TRUE(std::filesystem::exists(Path()));
    // One change and its undoing are enough: the second save finds the list empty and deletes the
    // file.
    empty.mvPushBack(BlobOf("a"));
    empty.mvPopFront();
    EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(CmdStackTest, DamagedFileFailsTheLoadBeforeAnyAllocationOfTheClaimedSize) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the last case the two sizes add up to 0xFFFFFFFE, which is -2 as a signed 32-bit number
    // and would pass for a sum that fits the file. The second entry cut short claims 2 + 5 bytes
    // where five follow.
    const Case cases[] = {
        {"empty file", ""},
        {"head cut short", Int32(1) + "\x01\x00"},
        {"second entry cut short", Int32(1) + Int32(2) + Int32(2) + Int32(5) + "ab" + "cde"},
        {"sizes missing", Int32(1) + Int32(3) + Int32(1)},
        {"negative count", Int32(1) + Int32(-1) + Int32(1) + "a"},
        {"huge count", Int32(1) + Int32(0x7FFFFFFF) + Int32(1) + "a"},
        {"negative size", Int32(1) + Int32(1) + Int32(-4) + "abcd"},
        {"huge size", Int32(1) + Int32(1) + Int32(0x7FFFFFF0) + "abcd"},
        {"sizes that overflow together", Int32(1) + Int32(2) + Int32(0x7FFFFFFF) + Int32(0x7FFFFFFF) + "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(Path(), c.bytes);
        try {
            PersistedCmdStack stack(WPath());
            ADD_FAILURE() << "loaded";
        } catch (const _com_error& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.Error()), 0x80070026u);
            EXPECT_STREQ(static_cast<const wchar_t*>(error.Description()), L"Reached EOF when reading from commandstack!");
        }
        EXPECT_EQ(FileBytes(Path()), c.bytes);  // a failed load never touches the file
    }
}

TEST_F(CmdStackTest, FileThatExistsButCannotBeReadFailsTheLoad) {
    // A directory under the file's name exists but cannot be read as a file. That has to be an
    // error, whereas a missing file is an empty list.
    std::filesystem::create_directory(Path());
    try {
        PersistedCmdStack stack(WPath());
        ADD_FAILURE() << "loaded";
    } catch (const _com_error& error) {
        EXPECT_EQ(static_cast<uint32_t>(error.Error()), 0x80070005u);
        EXPECT_STREQ(static_cast<const wchar_t*>(error.Description()), L"Failed to read from commandstack!");
    }
}

TEST_F(CmdStackTest, FailedSaveRaisesAndKeepsTheChangeInMemoryAndTheOldFile) {
    PersistedCmdStack stack(WPath());
    stack.mvPushBack(BlobOf("old"));
    const std::string before = FileBytes(Path());
    struct Case {
        platform::AtomicWriteStep step;
        int error;
        uint32_t code;
        const wchar_t* text;
    };
    const Case cases[] = {
        {platform::AtomicWriteStep::kCreateTemp, EACCES, 0x80070005u, L"Failed to save commandstack!"},
        {platform::AtomicWriteStep::kWrite, ENOSPC, 0x80070070u, L"Failed to write to commandstack!"},
        {platform::AtomicWriteStep::kRename, platform::kSimulateCrash, 0x8007001Fu, L"Failed to write to commandstack!"},
    };
    // Starts at the one entry saved before the faults. Each failed save still leaves its new entry
    // in the list, so the count goes 2, 3, 4 while the file keeps the first list.
    size_t count = 1;
    for (const Case& c : cases) {
        // Fails just the step of this case. The function refers to the loop's variable and has to
        // be cleared before the next round.
        platform::SetAtomicWriteFaultForTesting([&](platform::AtomicWriteStep step, const std::string&) {
            return step == c.step ? c.error : 0;
        });
        try {
            stack.mvPushBack(BlobOf("new"));
            ADD_FAILURE() << "saved";
        } catch (const _com_error& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.Error()), c.code);
            EXPECT_STREQ(static_cast<const wchar_t*>(error.Description()), c.text);
        }
        platform::SetAtomicWriteFaultForTesting(nullptr);
        EXPECT_EQ(stack.muiCount(), ++count);
        EXPECT_EQ(FileBytes(Path()), before);
    }
    // With the fault gone, one save writes all the entries the failed ones left in memory.
    stack.mvSave();
    EXPECT_EQ(PersistedCmdStack(WPath()).muiCount(), count);

    // The file of a list that became empty must go; when it cannot, the save fails too.
    PersistedCmdStack emptied(WPath() + L"2");
    emptied.mvPushBack(BlobOf("last"));
    // Swaps the list's file for a directory that is not empty, which cannot be removed like a
    // file.
    std::filesystem::remove(Path() + "2");
    std::filesystem::create_directories(Path() + "2/in-the-way");
    try {
        emptied.mvPopFront();
        ADD_FAILURE() << "saved";
    } catch (const _com_error& error) {
        EXPECT_STREQ(static_cast<const wchar_t*>(error.Description()), L"Failed to save commandstack!");
    }
    // As with a failed push, the change holds in memory although the save raised.
    EXPECT_TRUE(emptied.mbEmpty());
}

TEST_F(CmdStackTest, ASaveBeyondTheFileLimitIsRefusedSoEverySavedFileLoadsAgain) {
    // 8 + 4 + 20 bytes fit a limit of 32; a second entry would not.
    PersistedCmdStack stack(WPath(), 32);
    // Comes to exactly 32 bytes, so the limit itself is allowed. With "b" the file would need 8 +
    // 8 + 21 = 37.
    stack.mvPushBack(BlobOf(std::string(20, 'a')));
    const std::string saved = FileBytes(Path());
    try {
        stack.mvPushBack(BlobOf("b"));
        ADD_FAILURE() << "saved";
    } catch (const _com_error& error) {
        EXPECT_EQ(static_cast<uint32_t>(error.Error()), 0x800700DFu);
        EXPECT_STREQ(static_cast<const wchar_t*>(error.Description()), L"Failed to write to commandstack!");
    }
    EXPECT_EQ(FileBytes(Path()), saved);
    EXPECT_EQ(PersistedCmdStack(WPath(), 32).muiCount(), 1u);
}

// A process killed at any moment of its saves leaves a file that loads as one of the lists it
// saved, whole. Every list saved holds entries that are all alike: L bytes of value L.
TEST_F(CmdStackTest, KillDuringRepeatedSavesNeverLeavesATornFile) {
    // The fixed seed gives the same delays in every run, though the point a save has reached when
    // the kill comes still varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never leaves its loop, so it does not return into the test framework or remove
        // the root it shares with the parent.
        if (child == 0) {
            PersistedCmdStack stack(WPath());
            for (;;) {
                for (int length = 1; length <= 40; ++length) {
                    while (!stack.mbEmpty()) stack.moTakeBack();
                    // Every push saves, so for length 3 the file holds one, then two, then three
                    // entries of three bytes of value 3.
                    for (int i = 0; i < length; ++i) stack.mvPushBack(BlobOf(std::string(length, char(length))));
                }
            }
        }
        // Waits from 1000 to 20999 microseconds, so that the kill falls at different points of the
        // child's work.
        usleep(1000 + random() % 20000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The list may be empty, when the kill came before the first save or while the file was
        // deleted; the loop then has nothing to check.
        PersistedCmdStack loaded(WPath());
        for (const auto& entry : loaded) {
            // An entry of no bytes would match the next comparison trivially, so it is ruled out
            // first.
            ASSERT_GT(entry->size, 0u);
            ASSERT_EQ(BytesOf(*entry), std::string(entry->size, char(entry->size))) << "round " << round;
            // Entries of different sizes would mean a mixture of two saved lists, even if each one
            // were whole.
            ASSERT_EQ(entry->size, loaded.moFront()->size) << "round " << round;
        }
        // The next child has to start without a file; removing one that is not there is no error.
        std::filesystem::remove(Path());
    }
}
