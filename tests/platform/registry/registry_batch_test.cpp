// Changes made together in one registry transaction, the flush to the disk, and listing a
// key's subkeys in order while the key changes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry/registry_api.h"
#include "tests/platform/registry/registry_test_util.h"
#include "tests/support/temp_root.h"

using namespace regtest;

namespace {

// Every failure counts as absent here, a refused access as much as a missing key, so a false
// result does not say which. The probe handle closes when `key` goes out of scope.
bool Exists(HKEY base, const wchar_t* sub) {
    Key key;
    return RegOpenKeyExW(base, sub, 0, KEY_READ, key.out()) == 0;
}

// Walks the index up from 0 and stops at the first nonzero code. That is normally the end of the
// list, but an error also ends it, and the caller then gets a shorter list with no other sign.
std::vector<std::wstring> ListSubKeys(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // The call reads this as the buffer's capacity and overwrites it with the name's length,
        // so it has to be 256 again before each call.
        DWORD size = 256;
        if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
        names.emplace_back(name, size);
    }
    return names;
}

// Members are destroyed in reverse order, so `base_` closes its handle before `root_` goes away.
// Keep `root_` declared first.
class RegistryBatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Batch", &base_), 0); }
    testsupport::TempRoot root_;
    Key base_;
};

TEST_F(RegistryBatchTest, NewKeysAndTheirValuesAppearTogetherOnCommitAndNotBefore) {
    platform::RegistryBatch batch(base_);
    // B is never queued by itself: committing B\Inner has to make the parent too.
    for (const wchar_t* name : {L"A", L"B\\Inner"}) {
        batch.CreateNewKey(name);
        batch.SetString(name, L"Text", L"hello");
        batch.SetDword(name, L"Count", 7);
    }
    EXPECT_FALSE(Exists(base_, L"A"));
    ASSERT_EQ(batch.Commit(), 0);
    EXPECT_EQ(batch.size(), 0u);
    Key inner;
    ASSERT_EQ(RegOpenKeyExW(base_, L"B\\Inner", 0, KEY_READ, inner.out()), 0);
    EXPECT_EQ(Get(inner, L"Count"), Dword(7));
    EXPECT_EQ(Get(inner, L"Text"), platform::RegStringBytes(L"hello"));
}

// Each failing change comes after changes that would succeed: none of them may remain.
TEST_F(RegistryBatchTest, OneFailingChangeLeavesNoneOfTheBatch) {
    // These two keys are the state the batch tries to alter: Taken\v would go from 1 to 3, and
    // Gone would disappear.
    Key existing;
    ASSERT_EQ(Create(base_, L"Taken", &existing), 0);
    ASSERT_EQ(Set(existing, L"v", REG_DWORD, Dword(1)), 0);
    Key gone;
    ASSERT_EQ(Create(base_, L"Gone", &gone), 0);
    struct Case {
        const char* what;
        void (*failing)(platform::RegistryBatch&);
        LONG code;
    } cases[] = {
        {"a new key that exists", [](platform::RegistryBatch& b) { b.CreateNewKey(L"Taken"); }, Code(ERROR_ALREADY_EXISTS)},
        {"a value of a missing key", [](platform::RegistryBatch& b) { b.SetDword(L"Missing", L"v", 1); },
         Code(ERROR_FILE_NOT_FOUND)},
        {"deleting a missing key", [](platform::RegistryBatch& b) { b.DeleteTree(L"Missing"); },
         Code(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        // Each case gets its own batch but shares the keys above, so a case that left something
        // behind would also upset the next one.
        platform::RegistryBatch batch(base_);
        batch.CreateNewKey(L"Fresh");
        batch.SetDword(L"Fresh", L"v", 2);
        batch.SetDword(L"Taken", L"v", 3);
        batch.DeleteTree(L"Gone");
        c.failing(batch);
        EXPECT_EQ(batch.Commit(), c.code) << c.what;
        EXPECT_FALSE(Exists(base_, L"Fresh")) << c.what;
        EXPECT_EQ(Get(existing, L"v"), Dword(1)) << c.what;
        EXPECT_TRUE(Exists(base_, L"Gone")) << c.what;
    }
}

// `base_` has full access to this same key, so the refusal comes from the rights of the handle
// given to the batch. It shows only at Commit, not when the change is queued.
TEST_F(RegistryBatchTest, AHandleWithoutTheRightsCommitsNothing) {
    Key readOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Batch", 0, KEY_READ, readOnly.out()), 0);
    platform::RegistryBatch batch(readOnly);
    batch.CreateNewKey(L"X");
    EXPECT_EQ(batch.Commit(), Code(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Exists(base_, L"X"));
}

// A writer killed at random moments of its batches: another process sees every batch whole
// or not at all, and a flushed one is still there.
TEST_F(RegistryBatchTest, AWriterKilledDuringItsBatchesLeavesEachWholeOrAbsent) {
    constexpr int kKeysPerBatch = 50;
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test runner. It loops until the kill or leaves through
    // _exit, which skips destructors and exit handlers, so it does not tear down the parent's
    // fixture.
    if (child == 0) {
        close(pipes[0]);
        for (int round = 0;; ++round) {
            platform::RegistryBatch batch(base_);
            for (int k = 0; k < kKeysPerBatch; ++k) {
                const std::wstring name = L"R" + std::to_wstring(round) + L"\\K" + std::to_wstring(k);
                batch.CreateNewKey(name);
                batch.SetDword(name, L"v", static_cast<DWORD>(k));
            }
            // The byte goes out only after both commit and flush, so each byte the parent reads
            // stands for one finished round.
            if (batch.Commit() != 0 || RegFlushKey(base_) != 0) _exit(3);
            char done = 1;
            if (write(pipes[1], &done, 1) != 1) _exit(4);
        }
    }
    // With the parent's write end closed, a child that exits early makes read return 0, which
    // fails the assertion instead of blocking forever.
    close(pipes[1]);
    char byte = 0;
    // Five bytes mean R0 to R4 are finished. The short sleep then lets the kill fall somewhere in
    // later work.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(read(pipes[0], &byte, 1), 1);
    usleep(3000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(pipes[0]);

    const std::vector<std::wstring> rounds = ListSubKeys(base_);
    ASSERT_GE(rounds.size(), 5u);
    for (const std::wstring& round : rounds) {
        Key key;
        ASSERT_EQ(RegOpenKeyExW(base_, round.c_str(), 0, KEY_READ, key.out()), 0);
        // A round cut in the middle would show as a key with fewer than 50 subkeys. One that was
        // never committed is simply not in the list.
        EXPECT_EQ(ListSubKeys(key).size(), static_cast<size_t>(kKeysPerBatch)) << "round " << std::string(round.begin(), round.end());
    }
}

// A listing by index continues where the last call stopped only while nothing changed; a
// change in between (here a key deleted before the position) counts from the start again,
// as listing by index does.
TEST_F(RegistryBatchTest, ListingInOrderGivesEveryIndexItsKeyAlsoWhenTheKeyChangesMidway) {
    for (const wchar_t* name : {L"a", L"b", L"c", L"d", L"e"}) {
        Key made;
        ASSERT_EQ(Create(base_, name, &made), 0);
    }
    EXPECT_EQ(ListSubKeys(base_), (std::vector<std::wstring>{L"a", L"b", L"c", L"d", L"e"}));
    wchar_t name[256];
    DWORD size = 256;
    ASSERT_EQ(RegEnumKeyExW(base_, 0, name, &size, nullptr, nullptr, nullptr, nullptr), 0);
    size = 256;
    ASSERT_EQ(RegEnumKeyExW(base_, 1, name, &size, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::wstring(name), L"b");
    // The last call returned b at index 1. Without a, the order is b, c, d, e, so index 2 is d,
    // while carrying on after b would wrongly give c.
    ASSERT_EQ(RegDeleteKeyW(base_, L"a"), 0);
    size = 256;
    ASSERT_EQ(RegEnumKeyExW(base_, 2, name, &size, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::wstring(name), L"d");
    size = 256;
    ASSERT_EQ(RegEnumKeyExW(base_, 3, name, &size, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::wstring(name), L"e");
    size = 256;
    EXPECT_EQ(RegEnumKeyExW(base_, 4, name, &size, nullptr, nullptr, nullptr, nullptr), Code(ERROR_NO_MORE_ITEMS));
}

TEST_F(RegistryBatchTest, FlushSucceedsOnAnOpenKeyAndRefusesAClosedHandle) {
    EXPECT_EQ(RegFlushKey(base_), 0);
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
    HKEY closed = nullptr;
    // A null subkey opens a second handle to the same key, so closing it leaves `base_` usable.
    // `closed` keeps its old value, which is what the flush must refuse.
    ASSERT_EQ(RegOpenKeyExW(base_, nullptr, 0, KEY_READ, &closed), 0);
    RegCloseKey(closed);
    EXPECT_EQ(RegFlushKey(closed), Code(ERROR_INVALID_HANDLE));
}

}  // namespace
