/*
 * Drives the Registry class and the free functions around it against keys that the tests create
 * themselves. Values are usually planted as raw bytes through Put, which goes past the class, then
 * read back through key_, so each expectation rests on known stored data. The write tests go the
 * other way and check with a separate read. Most failure checks rely on two rules: the output
 * argument keeps its earlier content, and lastResult holds the code of the latest call, so it has
 * to be read before key_ is used again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/core/utf16.h"
#include "tests/support/temp_root.h"

namespace {

const wchar_t kKey[] = L"Software\\Veltrano\\Test";

std::string Utf16(const std::wstring& s) { return platform::ToUtf16LE(s); }

// Takes the exact bytes to store, so a test can leave out a terminator or give a type the wrong
// size. SHSetValueW creates the key when it is absent. A failed assertion here ends Put but not
// the test that called it.
void Put(HKEY root, const wchar_t* sub, const wchar_t* name, DWORD type, const std::string& bytes) {
    ASSERT_EQ(SHSetValueW(root, sub, name, type, bytes.data(), static_cast<DWORD>(bytes.size())), 0);
}

class RegistryWrapper : public ::testing::Test {
protected:
    // The last argument 1 asks for the key to be created when it is absent; with 0, as
    // OpenSubKeyMovesDownOnlyWhenTheSubkeyOpens shows, a missing key is an error.
    void SetUp() override { ASSERT_TRUE(key_.mbOpen(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, 1)); }
    // Declared before key_, so it is built first and destroyed last: key_ is gone before root_ is
    // taken down.
    testsupport::TempRoot root_;
    Registry key_;
};

}  // namespace

TEST_F(RegistryWrapper, ReadStringTakesPlainAndExpandingStringsOnly) {
    setenv("TESMIRA_WRAPPER_DIR", "/srv/data", 1);
    Put(HKEY_LOCAL_MACHINE, kKey, L"Plain", REG_SZ, platform::RegStringBytes(L"text"));
    // Stored as 13 characters in 26 bytes with no closing zero, so the reader has to end the text
    // by the size and not by a terminator.
    Put(HKEY_LOCAL_MACHINE, kKey, L"Bare", REG_SZ, Utf16(L"no terminator"));
    Put(HKEY_LOCAL_MACHINE, kKey, L"Empty", REG_SZ, "");
    Put(HKEY_LOCAL_MACHINE, kKey, L"Expand", REG_EXPAND_SZ, platform::RegStringBytes(L"%TESMIRA_WRAPPER_DIR%\\x"));
    Put(HKEY_LOCAL_MACHINE, kKey, L"Number", REG_DWORD, std::string(4, '\1'));

    struct Case {
        const wchar_t* name;
        bool ok;
        const wchar_t* text;
    } cases[] = {
        {L"Plain", true, L"text"},
        {L"Bare", true, L"no terminator"},
        {L"Empty", true, L""},
        {L"Expand", true, L"/srv/data\\x"},
        {L"Number", false, L"unchanged"},
        {L"Missing", false, L"unchanged"},
    };
    for (const auto& c : cases) {
        // Starts with a marker text, so the two failing cases also prove that a failed read leaves
        // the output alone.
        CString out(L"unchanged");
        EXPECT_EQ(key_.mbReadString(c.name, out), c.ok) << platform::ToUtf8(c.name);
        EXPECT_STREQ(out, c.text) << platform::ToUtf8(c.name);
    }
    CString ignored;
    key_.mbReadString(L"Missing", ignored);
    EXPECT_EQ(key_.lastResult, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryWrapper, ReadDwordTakesFourBytesOfTheDwordTypesOnly) {
    struct Case {
        const wchar_t* name;
        DWORD type;
        // Built with explicit lengths, because a plain literal would stop at its first zero byte
        // and leave Big empty. Little is 02 01 00 00, low byte first: 2 + 1 * 256 = 258. Big holds
        // the same number with the high byte first.
        std::string bytes;
        bool ok;
        DWORD value;
    } cases[] = {
        {L"Little", REG_DWORD, std::string("\x02\x01\x00\x00", 4), true, 258},
        {L"Big", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x02", 4), true, 258},
        {L"Short", REG_DWORD, std::string("\x01\x02\x03", 3), false, 7},
        {L"Text", REG_SZ, std::string("1\0", 2), false, 7},
        {L"Binary", REG_BINARY, std::string("\x01\x00\x00\x00", 4), false, 7},
        {L"Qword", REG_QWORD, std::string(8, '\1'), false, 7},
    };
    for (const auto& c : cases) {
        Put(HKEY_LOCAL_MACHINE, kKey, c.name, c.type, c.bytes);
        DWORD out = 7;
        EXPECT_EQ(key_.mbReadDword(c.name, out), c.ok) << platform::ToUtf8(c.name);
        EXPECT_EQ(out, c.value) << platform::ToUtf8(c.name);
    }
}

TEST_F(RegistryWrapper, WriteStringStoresTheTerminator) {
    ASSERT_TRUE(key_.mbWriteString(L"Name", L"abc"));
    BYTE data[16];
    DWORD type = 0, size = sizeof data;
    // Asks the system directly, since mbReadString also accepts unterminated text and would hide a
    // missing terminator. size goes in as the room in data and comes back as the bytes stored: (3
    // + 1) * 2 = 8.
    ASSERT_EQ(RegQueryValueExW(key_.key, L"Name", nullptr, &type, data, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), platform::RegStringBytes(L"abc"));
    EXPECT_EQ(size, 8u);
}

TEST_F(RegistryWrapper, OpenSubKeyMovesDownOnlyWhenTheSubkeyOpens) {
    ASSERT_TRUE(key_.mbWriteString(L"Level", L"parent"));
    CString level;
    // A failed open must leave key_ on the parent; the read of Level that follows would fail if
    // the old handle had been given up.
    EXPECT_FALSE(key_.mbOpenSubKey(L"Absent", KEY_READ, 0));
    EXPECT_EQ(key_.lastResult, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(key_.mbReadString(L"Level", level));
    EXPECT_STREQ(level, L"parent");

    ASSERT_TRUE(key_.mbOpenSubKey(L"Child", KEY_ALL_ACCESS, 1));
    EXPECT_FALSE(key_.mbReadString(L"Level", level));
    ASSERT_TRUE(key_.mbWriteString(L"Level", L"child"));
    CString stored;
    // Reads by the full path from the root, so it proves that the write landed in Child and not in
    // the parent.
    ASSERT_TRUE(ReadRegString(HKEY_LOCAL_MACHINE, L"Software\\Veltrano\\Test\\Child", L"Level", stored));
    EXPECT_STREQ(stored, L"child");
}

TEST_F(RegistryWrapper, SubkeysAreCountedListedAndDeletedAsATree) {
    // The first path creates B, Deep and Deeper in one call, but the count covers direct children,
    // so it is 3 and not 5.
    for (const wchar_t* sub : {L"B\\Deep\\Deeper", L"A", L"C"}) {
        Registry child;
        ASSERT_TRUE(child.mbOpen(key_.key, sub, KEY_ALL_ACCESS, 1));
        ASSERT_TRUE(child.mbWriteString(L"v", L"x"));
    }
    EXPECT_EQ(key_.miSubKeyCount(), 3);
    CString name, className;
    FILETIME written{};
    // B was created first yet is expected at index 1, between A and C, so the listing follows
    // names and not the order of creation. With three subkeys the last valid index is 2.
    ASSERT_TRUE(key_.mbEnumSubKey(1, &name, &className, &written));
    EXPECT_STREQ(name, L"B");
    EXPECT_STREQ(className, L"");
    EXPECT_NE(written.dwHighDateTime, 0u);
    EXPECT_FALSE(key_.mbEnumSubKey(3, &name));
    EXPECT_EQ(key_.lastResult, static_cast<LONG>(ERROR_NO_MORE_ITEMS));

    EXPECT_TRUE(key_.mbDeleteTree(L"B"));
    EXPECT_EQ(key_.miSubKeyCount(), 2);
    EXPECT_FALSE(key_.mbDeleteTree(L"B"));
    EXPECT_EQ(key_.lastResult, static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    // Without a name nothing goes, even below a root.
    Registry machine;
    ASSERT_TRUE(machine.mbOpen(HKEY_LOCAL_MACHINE, nullptr, KEY_ALL_ACCESS, 0));
    // RegDeleteTreeW takes a null name to mean everything below the given key, so a missing name
    // has to be refused before it could empty a whole root.
    for (Registry* holder : {&key_, &machine}) {
        EXPECT_FALSE(holder->mbDeleteTree(nullptr));
        EXPECT_FALSE(holder->mbDeleteTree(L""));
        EXPECT_EQ(holder->lastResult, static_cast<LONG>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(key_.miSubKeyCount(), 2);

    // Removes the key while key_ still has it open. The count then has to be -1, which sets a
    // failure apart from 0, a key without subkeys.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey), 0);
    EXPECT_EQ(key_.miSubKeyCount(), -1);
    EXPECT_EQ(key_.lastResult, static_cast<LONG>(ERROR_KEY_DELETED));
}

TEST_F(RegistryWrapper, ReadRegStringReadsAtMost511PlainCharacters) {
    // The limit is 512 units including the terminator. fits needs 511 + 1 and passes, tooLong
    // needs 513 and is refused, and fillsWithoutNul takes exactly 512 but loses its last character
    // to the terminator, leaving 511.
    std::wstring fits(511, L'a'), tooLong(512, L'b'), fillsWithoutNul(512, L'c');
    Put(HKEY_LOCAL_MACHINE, kKey, L"Fits", REG_SZ, platform::RegStringBytes(fits));
    Put(HKEY_LOCAL_MACHINE, kKey, L"TooLong", REG_SZ, platform::RegStringBytes(tooLong));
    Put(HKEY_LOCAL_MACHINE, kKey, L"Fills", REG_SZ, Utf16(fillsWithoutNul));
    Put(HKEY_LOCAL_MACHINE, kKey, L"Expand", REG_EXPAND_SZ, platform::RegStringBytes(L"x"));

    CString out(L"before");
    ASSERT_TRUE(ReadRegString(HKEY_LOCAL_MACHINE, kKey, L"Fits", out));
    EXPECT_EQ(std::wstring(out), fits);
    ASSERT_TRUE(ReadRegString(HKEY_LOCAL_MACHINE, kKey, L"Fills", out));
    EXPECT_EQ(std::wstring(out), std::wstring(511, L'c'));

    out = L"before";
    EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kKey, L"TooLong", out));
    EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kKey, L"Expand", out));
    EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, L"Software\\Absent", L"Fits", out));
    EXPECT_STREQ(out, L"before");
}

TEST_F(RegistryWrapper, ProductDisplayNameFallsFromMachineToUserToDefault) {
    EXPECT_STREQ(GetProductDisplayName(L"VELTRANO VLT"), L"VELTRANO VLT");
    // An empty machine name counts as no name, so the search goes on to the user's key.
    Put(HKEY_LOCAL_MACHINE, kProductKeyPath, L"", REG_SZ, platform::RegStringBytes(L""));
    Put(HKEY_CURRENT_USER, kProductKeyPath, L"", REG_SZ, platform::RegStringBytes(L"User Name"));
    EXPECT_STREQ(GetProductDisplayName(L"VELTRANO VLT"), L"User Name");
    // A null name and an empty one both mean the key's default value, so this replaces the empty
    // text stored above.
    Put(HKEY_LOCAL_MACHINE, kProductKeyPath, nullptr, REG_SZ, platform::RegStringBytes(L"Machine Name"));
    EXPECT_STREQ(GetProductDisplayName(L""), L"Machine Name");
}

TEST_F(RegistryWrapper, ProductSubKeyPathsNameChildrenOfTheProductKey) {
    std::wstring product(kProductKeyPath);
    Put(HKEY_LOCAL_MACHINE, (product + L"\\MailService").c_str(), L"Probe", REG_SZ, platform::RegStringBytes(L"mail"));
    CString out;
    EXPECT_TRUE(ReadRegString(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"Probe", out));
    EXPECT_STREQ(out, L"mail");

    constexpr auto archive = ProductSubKeyPath(L"ArchiveServer");
    EXPECT_EQ(std::wstring(archive.data()), product + L"\\ArchiveServer");
    EXPECT_EQ(archive.size(), product.size() + 15);  // the separator, the name and one terminator
    EXPECT_EQ(archive.back(), L'\0');
}
