/*
 * Tests the registry API from inside one process, against hives kept as SQLite files under a
 * temporary root. Most tests create keys and values through the API, then check the return codes,
 * sizes, bytes and name order that come back. The later ones work on the hive files themselves:
 * they remove, damage or re-mode them and fork children, so that a hive is opened, created or left
 * unclosed by another process. The order of steps matters in those tests, since a process that
 * already holds a hive open is in a different position from one opening it for the first time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <vector>

#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/platform/registry/registry_test_util.h"
#include "tests/support/temp_root.h"

using namespace regtest;

namespace {

// Each test gets a new fixture and so a new root. The handles declared in a test body are
// destroyed before this object, while the root still exists.
class RegistryApi : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

// Adds no terminator: L"abc" gives 6 bytes, where platform::RegStringBytes gives 8.
std::string Utf16(const std::wstring& s) { return platform::ToUtf16LE(s); }

// Every name an enumeration call gives, index 0 on, until ERROR_NO_MORE_ITEMS.
template <class Enum>
std::vector<std::wstring> Names(HKEY key, Enum enumerate) {
    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // Reset on every round, because the call replaces the buffer's capacity with the length of
        // the name it returned. 256 leaves room for the longest key name, 255 units, and its
        // terminator.
        DWORD len = 256;
        LONG rc = enumerate(key, i, name, &len);
        if (rc == Code(ERROR_NO_MORE_ITEMS)) break;
        EXPECT_EQ(rc, 0);
        // Any other error is recorded and ends the loop; going on could repeat the same failure
        // without end.
        if (rc) break;
        // `len` does not count the terminator, so it is exactly the length of the name.
        names.emplace_back(name, len);
    }
    return names;
}

// Adapts RegEnumKeyExW to the four arguments Names passes; the class and the write time are not
// asked for.
std::vector<std::wstring> SubKeys(HKEY key) {
    return Names(key, [](HKEY k, DWORD i, wchar_t* name, DWORD* len) {
        return RegEnumKeyExW(k, i, name, len, nullptr, nullptr, nullptr, nullptr);
    });
}

// The same for RegEnumValueW, leaving out the type and the data.
std::vector<std::wstring> ValueNames(HKEY key) {
    return Names(key, [](HKEY k, DWORD i, wchar_t* name, DWORD* len) {
        return RegEnumValueW(k, i, name, len, nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace

TEST_F(RegistryApi, ValuesComeBackAsTheExactTypedBytesWritten) {
    // The rows include strings with and without a terminator, embedded zeros and a value with no
    // data, because the bytes must come back exactly as given whatever the type says about them.
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {L"Sz", REG_SZ, platform::RegStringBytes(L"text \u00e9\U0001F600")},
        {L"SzNoTerminator", REG_SZ, Utf16(L"abc")},  // a missing terminator stays missing
        {L"Expand", REG_EXPAND_SZ, platform::RegStringBytes(L"%HOME%\\x")},
        {L"Multi", REG_MULTI_SZ, Utf16(std::wstring(L"a\0bc\0\0", 6))},
        {L"Dword", REG_DWORD, Dword(0x01020304)},
        {L"BigEndian", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x02", 4)},
        {L"Qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {L"Binary", REG_BINARY, std::string("\x00\xFF\x10", 3)},
        {L"Empty", REG_NONE, std::string()},
        {L"", REG_SZ, platform::RegStringBytes(L"the default")},
    };
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Test", &key), 0);
    // All values are written before any is read, so one that overwrote another would show up.
    for (const auto& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.bytes), 0) << c.name;

    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value '" << platform::ToUtf8(c.name) << "'");
        // 99 is none of the types in the table, so a call that leaves `type` unwritten fails the
        // check. With a null data pointer the call reports only the type and the size needed.
        DWORD type = 99, size = 0;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.bytes.size());
        EXPECT_EQ(Get(key, c.name), c.bytes);

        // With no data there is no shorter buffer to try, and the unsigned size minus one would
        // wrap round.
        if (!c.bytes.empty()) {
            // One byte short: ERROR_MORE_DATA with the needed size, the buffer untouched.
            std::string buffer(c.bytes.size(), '\x5A');
            DWORD shortSize = static_cast<DWORD>(c.bytes.size() - 1);
            EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &shortSize),
                      Code(ERROR_MORE_DATA));
            // The size argument works both ways: it goes in as the capacity and comes back as the
            // size needed, even on failure.
            EXPECT_EQ(shortSize, c.bytes.size());
            EXPECT_EQ(buffer, std::string(c.bytes.size(), '\x5A'));
        }
    }
    // A null value name is the default value too.
    EXPECT_EQ(Get(key, nullptr), platform::RegStringBytes(L"the default"));
}

TEST_F(RegistryApi, MissingKeysAndValuesAreFileNotFound) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Test", &key), 0);
    Key missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Nothing", 0, KEY_READ, missing.out()),
              Code(ERROR_FILE_NOT_FOUND));
    // A failed open must leave the output handle null, so there is nothing to close.
    EXPECT_EQ(missing.get(), nullptr);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"Absent", nullptr, nullptr, nullptr, &size), Code(ERROR_FILE_NOT_FOUND));
    // The key exists, but its default value was never set, and that counts as missing like any
    // other value.
    EXPECT_EQ(RegQueryValueExW(key, L"", nullptr, nullptr, nullptr, &size), Code(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteValueW(key, L"Absent"), Code(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteKeyW(key, L"Absent"), Code(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteTreeW(key, L"Absent\\Deeper"), Code(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryApi, NamesAreFoundInAnyCaseAndKeepTheirOwn) {
    Key key;
    DWORD disposition = 0;
    // The name holds a letter outside ASCII, so the case-insensitive lookup further down has to
    // fold more than A to Z.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Veltrano\\\u00c4rger", 0, L"", 0, KEY_ALL_ACCESS,
                              nullptr, key.out(), &disposition),
              0);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(Set(key, L"PollInterval", REG_DWORD, Dword(60)), 0);
    ASSERT_EQ(Set(key, L"POLLINTERVAL", REG_DWORD, Dword(90)), 0);  // the same value

    Key again;
    // Every part of the path differs in case from the one created, yet the disposition must say
    // that an existing key was opened.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\veltrano\\\u00e4RGER", 0, L"", 0, KEY_ALL_ACCESS,
                              nullptr, again.out(), &disposition),
              0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(Get(again, L"pollinterval"), Dword(90));
    // Setting POLLINTERVAL changed the data from 60 to 90 but left the name as first written, and
    // made no second value.
    EXPECT_EQ(ValueNames(again), std::vector<std::wstring>{L"PollInterval"});

    Key parent;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\VELTRANO", 0, KEY_READ, parent.out()), 0);
    EXPECT_EQ(SubKeys(parent), std::vector<std::wstring>{L"\u00c4rger"});
}

TEST_F(RegistryApi, SubkeysListInNameOrderAndValuesInTheOrderFirstSet) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Order", &key), 0);
    // Created out of order, so a listing in creation order would fail.
    for (const wchar_t* name : {L"beta", L"Alpha", L"gamma", L"_under"}) {
        Key child;
        ASSERT_EQ(Create(key, name, &child), 0);
    }
    // Upper-cased, '_' (0x5F) sorts after the letters.
    EXPECT_EQ(SubKeys(key), (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma", L"_under"}));

    for (const wchar_t* name : {L"z", L"a", L"m"}) ASSERT_EQ(Set(key, name, REG_DWORD, Dword(1)), 0);
    ASSERT_EQ(Set(key, L"A", REG_DWORD, Dword(2)), 0);  // rewriting keeps the place
    ASSERT_EQ(RegDeleteValueW(key, L"z"), 0);
    ASSERT_EQ(Set(key, L"z", REG_DWORD, Dword(3)), 0);  // deleted and set again: now last
    // The order goes from z, a, m to a, m when z is deleted, and z then joins at the end. The
    // write to A changed the data of a without moving or renaming it.
    EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"a", L"m", L"z"}));

    // A name buffer one short of the terminator is too small.
    wchar_t name[5];
    // The size counts characters and must include the terminator: "Alpha" has 5 letters and needs
    // 6. On success the length comes back without the terminator, as 5.
    DWORD len = 5;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr), Code(ERROR_MORE_DATA));
    len = 6;
    wchar_t fits[6];
    EXPECT_EQ(RegEnumKeyExW(key, 0, fits, &len, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(fits, L"Alpha");
}

TEST_F(RegistryApi, QueryInfoKeyCountsAndLongestLengths) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Info", &key), 0);
    for (const wchar_t* name : {L"ab", L"abcdef\U0001F600"}) {  // the emoji is two UTF-16 units
        Key child;
        ASSERT_EQ(Create(key, name, &child), 0);
    }
    ASSERT_EQ(Set(key, L"v", REG_BINARY, std::string(100, 'x')), 0);
    ASSERT_EQ(Set(key, L"longer", REG_SZ, platform::RegStringBytes(L"x")), 0);

    DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    // The longest subkey name is 6 letters plus 2 units for the emoji, so 8. The longest value
    // name is "longer" with 6, and the longest data is the 100 bytes of v, not the 4 bytes of the
    // string. The arguments passed as null are simply not reported.
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                               nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSub, 8u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 100u);
}

TEST_F(RegistryApi, DeleteKeyIsRefusedWhileSubkeysExistAndDeleteTreeTakesAll) {
    {
        // The inner scope ends this handle's life before the deletions begin.
        Key leaf;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Mid\\Leaf", &leaf), 0);
        ASSERT_EQ(Set(leaf, L"v", REG_DWORD, Dword(1)), 0);
    }
    // RegDeleteKeyW does not recurse: a key with subkeys is refused, and opening the leaf
    // afterwards shows that nothing below was removed first.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Tree"), Code(ERROR_ACCESS_DENIED));
    Key still;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Mid\\Leaf", 0, KEY_READ, still.out()), 0);

    // The leaf still holds a value, which does not stop the deletion; only subkeys do.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Mid\\Leaf"), 0);
    // Tree still contains Mid, so this needs the recursive call. The parent, Software, must
    // remain.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\TREE"), 0);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tree", 0, KEY_READ, gone.out()),
              Code(ERROR_FILE_NOT_FOUND));
    Key software;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, software.out()), 0);
}

TEST_F(RegistryApi, AnEmptyOrNullSubkeyNeverDeletesAKeyOrHive) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Keep\\Child", &key), 0);
    Key keep;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Keep", 0, KEY_ALL_ACCESS, keep.out()), 0);
    // Both a root and an ordinary key are tried, the latter through a handle with full rights, so
    // the refusal does not come from missing access.
    for (HKEY target : {HKEY_LOCAL_MACHINE, keep.get()}) {
        // All three spellings name no subkey, so a careless delete would fall on the target key
        // and everything under it.
        for (const wchar_t* sub : {static_cast<const wchar_t*>(nullptr), L"", L"\\"}) {
            EXPECT_NE(RegDeleteKeyW(target, sub), 0);
            EXPECT_NE(RegDeleteTreeW(target, sub), 0);
            EXPECT_NE(SHDeleteKeyW(target, sub), 0);
        }
    }
    EXPECT_EQ(RegDeleteTreeW(keep, nullptr), Code(ERROR_INVALID_PARAMETER));
    Key child;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Keep\\Child", 0, KEY_READ, child.out()), 0);
}

TEST_F(RegistryApi, AHandleToADeletedKeyReportsKeyDeleted) {
    Key held;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Doomed", &held), 0);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Doomed"), 0);
    Key remade;  // a new key of the same name is another key
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Doomed", &remade), 0);

    DWORD size = 0;
    wchar_t name[8];
    DWORD len = 8;
    Key child;
    // Reading, writing, enumerating, creating a child and asking for information all fail alike.
    // The handle belongs to the deleted key, not to its path, although that path now leads to
    // `remade`.
    EXPECT_EQ(RegQueryValueExW(held, L"x", nullptr, nullptr, nullptr, &size), Code(ERROR_KEY_DELETED));
    EXPECT_EQ(Set(held, L"x", REG_DWORD, Dword(1)), Code(ERROR_KEY_DELETED));
    EXPECT_EQ(RegEnumKeyExW(held, 0, name, &len, nullptr, nullptr, nullptr, nullptr), Code(ERROR_KEY_DELETED));
    EXPECT_EQ(Create(held, L"Child", &child), Code(ERROR_KEY_DELETED));
    EXPECT_EQ(RegQueryInfoKeyW(held, nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              Code(ERROR_KEY_DELETED));

    // A plain HKEY, because this test closes the handle itself and then goes on to use the stale
    // value.
    HKEY closed = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &closed), 0);
    ASSERT_EQ(RegCloseKey(closed), 0);
    EXPECT_EQ(RegCloseKey(closed), Code(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegQueryValueExW(closed, L"x", nullptr, nullptr, nullptr, &size), Code(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryApi, AccessRightsOfTheHandleAreHeld) {
    Key setup;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Rights", &setup), 0);
    ASSERT_EQ(Set(setup, L"v", REG_DWORD, Dword(7)), 0);

    Key readOnly, writeOnly, view;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Rights", 0, KEY_READ, readOnly.out()), 0);
    // The rights asked for when opening decide what a handle may do, whatever the handle that made
    // the key was allowed.
    EXPECT_EQ(Set(readOnly, L"v", REG_DWORD, Dword(8)), Code(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegDeleteValueW(readOnly, L"v"), Code(ERROR_ACCESS_DENIED));
    Key made;
    EXPECT_EQ(Create(readOnly, L"New", &made), Code(ERROR_ACCESS_DENIED));

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Rights", 0, KEY_SET_VALUE, writeOnly.out()), 0);
    DWORD size = 0;
    // The reverse case: this handle may write but not read, and the write below still succeeds.
    EXPECT_EQ(RegQueryValueExW(writeOnly, L"v", nullptr, nullptr, nullptr, &size), Code(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Set(writeOnly, L"v", REG_DWORD, Dword(9)), 0);

    // The view flags change nothing: there is one view.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Rights", 0, KEY_READ | KEY_WOW64_32KEY, view.out()), 0);
    // 9 came from the write-only handle; the refused attempt to store 8 left no trace.
    EXPECT_EQ(Get(view, L"v"), Dword(9));
}

TEST_F(RegistryApi, RootsAreSeparateHivesAndClassesRootIsMachineSoftwareClasses) {
    // The same path and value name in three roots with different data. The HKEY_USERS write comes
    // last, so if it shared a hive with either of the others, the checks below would read 3.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, L"Software\\Same", L"v", REG_DWORD, Dword(1).data(), 4), 0);
    ASSERT_EQ(SHSetValueW(HKEY_CURRENT_USER, L"Software\\Same", L"v", REG_DWORD, Dword(2).data(), 4), 0);
    ASSERT_EQ(SHSetValueW(HKEY_USERS, L"Software\\Same", L"v", REG_DWORD, Dword(3).data(), 4), 0);
    DWORD v = 0, size = 4;
    ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, L"software\\same", L"V", nullptr, &v, &size), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(SHGetValueW(HKEY_CURRENT_USER, L"Software\\Same", L"v", nullptr, &v, &size), 0);
    EXPECT_EQ(v, 2u);

    // Written under one root and read under another: HKEY_CLASSES_ROOT leads into the machine hive
    // at Software\Classes, and has no hive of its own.
    ASSERT_EQ(SHSetValueW(HKEY_CLASSES_ROOT, L"AppID\\Thing", L"AppID", REG_DWORD, Dword(4).data(), 4), 0);
    ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AppID\\Thing", L"AppID", nullptr, &v, &size), 0);
    EXPECT_EQ(v, 4u);
}

TEST_F(RegistryApi, ShellHelpersMakeReadAndDelete) {
    std::string text = platform::ToUtf16LE(L"GB");  // written without its terminator
    // The key does not exist yet; the helper creates the path as well as the value.
    ASSERT_EQ(SHSetValueW(HKEY_CURRENT_USER, L"Software\\Product", L"Language", REG_SZ, text.data(),
                          static_cast<DWORD>(text.size())),
              0);
    char buffer[22] = {};
    DWORD type = 0, size = sizeof buffer;
    ASSERT_EQ(SHGetValueW(HKEY_CURRENT_USER, L"Software\\Product", L"Language", &type, buffer, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    // The two letters come back as 4 bytes, since SHGetValueW adds no terminator here, unlike
    // RegGetValueW in the next test.
    EXPECT_EQ(std::string(buffer, size), text);
    size = 2;
    EXPECT_EQ(SHGetValueW(HKEY_CURRENT_USER, L"Software\\Product", L"Language", &type, buffer, &size),
              Code(ERROR_MORE_DATA));
    EXPECT_EQ(size, 4u);

    ASSERT_EQ(SHDeleteValueW(HKEY_CURRENT_USER, L"Software\\Product", L"Language"), 0);
    EXPECT_EQ(SHGetValueW(HKEY_CURRENT_USER, L"Software\\Product", L"Language", &type, buffer, &size),
              Code(ERROR_FILE_NOT_FOUND));
    Key deep;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Product\\A\\B", &deep), 0);
    // The key still has the subkeys A and A\B, so this helper deletes recursively.
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Product"), 0);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Product", 0, KEY_READ, gone.out()),
              Code(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryApi, GetValueChecksTypesExpandsAndTerminates) {
    // The variable must be set before the read, because its name is replaced by its contents when
    // the value is fetched, not when it is stored.
    setenv("TESMIRA_TEST_DIR", "/opt/x", 1);
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Get", &key), 0);
    ASSERT_EQ(Set(key, L"Expand", REG_EXPAND_SZ, platform::RegStringBytes(L"%TESMIRA_TEST_DIR%\\bin")), 0);
    ASSERT_EQ(Set(key, L"Bare", REG_SZ, Utf16(L"abc")), 0);
    ASSERT_EQ(Set(key, L"Bin4", REG_BINARY, Dword(5)), 0);
    ASSERT_EQ(Set(key, L"Short", REG_DWORD, std::string("\x01\x02\x03", 3)), 0);

    wchar_t text[64];
    DWORD type = 0, size = sizeof text;
    // Asking for REG_SZ also accepts a REG_EXPAND_SZ value, which is then expanded and reported as
    // REG_SZ. The size describes the expanded text: 10 characters and a terminator, 22 bytes.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Get", L"Expand", RRF_RT_REG_SZ, &type, text, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(platform::RegStringText(text, size), L"/opt/x\\bin");
    EXPECT_EQ(size, platform::RegStringBytes(L"/opt/x\\bin").size());

    size = sizeof text;
    // With a null subkey the value is read from the handle's own key. RRF_NOEXPAND keeps both the
    // text and the type as stored.
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text, &size), 0);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(platform::RegStringText(text, size), L"%TESMIRA_TEST_DIR%\\bin");

    size = sizeof text;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Bare", RRF_RT_REG_SZ, &type, text, &size), 0);
    // Stored as 6 bytes without a terminator, returned as 8: RegGetValueW guarantees the
    // terminator that RegQueryValueExW leaves out.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), size), platform::RegStringBytes(L"abc"));

    DWORD d = 0;
    size = 4;
    // RRF_RT_DWORD also admits REG_BINARY, provided the data is exactly 4 bytes long.
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Bin4", RRF_RT_DWORD, &type, &d, &size), 0);
    EXPECT_EQ(d, 5u);
    size = sizeof text;
    // A nonzero start value, so that the zero expected after the failure can come only from
    // RRF_ZEROONFAILURE. The type is right here, but 3 bytes are not a DWORD.
    d = 0x77;
    size = 4;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Short", RRF_RT_DWORD | RRF_ZEROONFAILURE, &type, &d, &size),
              Code(ERROR_DATATYPE_MISMATCH));
    EXPECT_EQ(d, 0u);
    size = 4;
    // Here the type itself is outside the mask, which gives a different error from data of the
    // wrong length.
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Bare", RRF_RT_DWORD, &type, &d, &size), Code(ERROR_UNSUPPORTED_TYPE));
    // REG_EXPAND_SZ may be asked for only together with RRF_NOEXPAND, since expansion turns the
    // result into REG_SZ.
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Expand", RRF_RT_REG_EXPAND_SZ, &type, nullptr, &size),
              Code(ERROR_INVALID_PARAMETER));
    size = 2;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Bare", RRF_RT_REG_SZ, &type, text, &size), Code(ERROR_MORE_DATA));
    // The size needed counts the added terminator: 4 units of 2 bytes.
    EXPECT_EQ(size, 8u);
}

TEST_F(RegistryApi, SubkeyPathsAreChecked) {
    Key key;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"\\Software", &key), Code(ERROR_BAD_PATHNAME));
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\\\Twice", &key), Code(ERROR_BAD_PATHNAME));
    // A single name may have 255 characters and no more; the next line creates one at the limit.
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, std::wstring(256, L'k').c_str(), &key), Code(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, std::wstring(255, L'k').c_str(), &key), 0);
    Key trailing;
    // One trailing backslash is accepted, while a leading or doubled one is refused above.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(255, L'K') + L"\\").c_str(), 0, KEY_READ,
                            trailing.out()),
              0);

    // 512 levels below the root is the deepest a key may lie.
    std::wstring deep = L"d";
    // `deep` already names level 1, so adding levels 2 to 512 gives exactly 512.
    for (int level = 2; level <= 512; ++level) deep += L"\\d";
    Key deepest, tooDeep;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, deep.c_str(), &deepest), 0);
    // The path is one level long, but the depth counts from the root of the hive and not from the
    // handle, so this would be level 513.
    EXPECT_EQ(Create(deepest, L"one more", &tooDeep), Code(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryApi, AHiveFileRemovedWhileRunningIsMadeAfreshNotReadFromMemory) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, L"Software\\Reset", L"v", REG_DWORD, Dword(1).data(), 4), 0);
    // This process has already used the hive, so a connection or a cached copy kept from that
    // first write must not answer the next read. The companion files go too, because the WAL can
    // hold the newest data.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((root_.path() + "/registry/machine.db" + suffix).c_str());
    DWORD v = 0, size = 4;
    EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Reset", L"v", nullptr, &v, &size), Code(ERROR_FILE_NOT_FOUND));
    // The new hive must take writes as well as report the old value missing.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, L"Software\\Reset", L"v", REG_DWORD, Dword(2).data(), 4), 0);
    EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Reset", L"v", nullptr, &v, &size), 0);
    EXPECT_EQ(v, 2u);
}

TEST_F(RegistryApi, AHivesWalAndShmFilesGetTheHivesModeWhenItIsOpened) {
    // A user's hive is the user's alone and is narrowed to 0600 when it was made wider; a
    // machine hive keeps the mode it has. Either way the WAL, which holds the newest values,
    // and the shared-memory file follow the hive's mode.
    struct Case {
        HKEY root;
        std::string file;
        mode_t hiveMode, companionMode, expected;
    };
    const std::vector<Case> cases = {
        {HKEY_CURRENT_USER, "user-" + std::to_string(getuid()) + ".db", 0644, 0644, 0600},
        {HKEY_LOCAL_MACHINE, "machine.db", 0640, 0666, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string hive = root_.path() + "/registry/" + c.file;
        // A process that wrote a value and ended without closing the hive, after someone
        // widened its files: the value is in the WAL alone.
        const pid_t child = fork();
        // The write comes first, because it creates the files whose modes are then changed. The
        // child uses no GoogleTest checks; its exit code tells the parent whether every step
        // worked.
        if (child == 0) {
            const DWORD one = 1;
            bool ok = SHSetValueW(c.root, L"Software\\Probe", L"V", REG_DWORD, &one, sizeof one) == 0;
            ok = ok && ::chmod(hive.c_str(), c.hiveMode) == 0;
            for (const char* suffix : {"-wal", "-shm"}) ok = ok && ::chmod((hive + suffix).c_str(), c.companionMode) == 0;
            // _exit skips destructors and exit handlers. An orderly close of the last SQLite
            // connection would move the WAL into the main file and delete it, and there would be
            // nothing left to test.
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);

        DWORD v = 0, size = sizeof v;
        // This opens the hive in the parent, which is when the modes are put right. Reading 1 also
        // shows that the value was recovered from the WAL and not lost with the child.
        ASSERT_EQ(SHGetValueW(c.root, L"Software\\Probe", L"V", nullptr, &v, &size), 0);
        EXPECT_EQ(v, 1u);
        for (const std::string& file : {hive, hive + "-wal", hive + "-shm"}) {
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
            // The mask keeps the nine permission bits and drops the file type. For the user's hive
            // 0644 becomes 0600; for the machine hive the companions go from 0666 to 0640.
            EXPECT_EQ(info.st_mode & 0777, c.expected) << file;
        }
    }
}

namespace {

// Gives an empty string if the file cannot be opened, so a missing file looks the same as an empty
// one.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The temporary stream is closed when the statement ends, so the bytes
// are in the file when the function returns.
void PutFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The bytes of a whole machine hive with a few hundred keys, made at `hive` by another
// process and moved out of its WAL into the main file.
std::string WholeHiveBytes(const std::string& hive) {
    const pid_t child = fork();
    if (child == 0) {
        const std::string data(200, 'x');
        // 300 values of 200 bytes make 60,000 bytes of data alone, enough for the file to span
        // many pages.
        for (int i = 0; i < 300; ++i) {
            const std::wstring key = L"Software\\Many\\K" + std::to_wstring(i);
            if (SHSetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"v", REG_BINARY, data.data(), 200) != 0) _exit(1);
        }
        // Leaves without closing the hive, so the data may still be in the WAL and the checkpoint
        // below is needed.
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
    // Copies everything from the WAL into the main file and empties the WAL. Without it, removing
    // the companion files would throw away data, and the bytes returned would not be a whole hive.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    for (const char* suffix : {"-wal", "-shm"}) std::remove((hive + suffix).c_str());
    return FileBytes(hive);
}

}  // namespace

TEST_F(RegistryApi, AHiveFileThatIsNoHiveIsRefusedWithItsNameAndLeftAsItIs) {
    const std::string hive = root_.path() + "/registry/machine.db";
    const std::string whole = WholeHiveBytes(hive);
    // Makes sure the hive is large enough that a cut or an overwrite in the middle hits pages
    // beyond the first.
    ASSERT_GT(whole.size(), 40000u);
    std::string damaged = whole;
    // Overwrites 4096 bytes at the halfway point and keeps the length, so the header and the file
    // size still look right.
    damaged.replace(whole.size() / 2, 4096, 4096, '\xFF');
    std::string foreign;
    {
        const std::string other = root_.path() + "/foreign.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        // A perfectly valid SQLite database, but without the tables of a hive: being a database is
        // not enough to be accepted.
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        foreign = FileBytes(other);
    }
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // The reason tells three situations apart: no content at all, content that is not a hive, and
    // a hive that has been harmed. 60 bytes are less than the 100-byte SQLite header, so that row
    // counts as no hive, while half a file keeps its header and counts as damaged.
    const std::vector<Case> cases = {
        {"empty", "", "(the file is empty)"},
        {"header cut short", whole.substr(0, 60), "(the file is not a registry hive)"},
        {"not a database", std::string(4096, 'k'), "(the file is not a registry hive)"},
        {"another program's database", foreign, "(the file is not a registry hive)"},
        {"cut in half", whole.substr(0, whole.size() / 2), "(the file is damaged)"},
        {"a damaged page", damaged, "(the file is damaged)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutFile(hive, c.bytes);
        DWORD v = 0, size = sizeof v;
        // A read and a write are both tried, since a write is the likelier one to replace a bad
        // file with a new hive.
        EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Many\\K1", L"v", nullptr, &v, &size), Code(ERROR_BADDB));
        EXPECT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, L"Software\\New", L"v", REG_DWORD, Dword(1).data(), 4),
                  Code(ERROR_BADDB));
        const std::string problem = platform::RegistryHiveProblem();
        EXPECT_NE(problem.find("\"" + hive + "\""), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        EXPECT_NE(problem.find("restore it from a backup or remove it"), std::string::npos) << problem;
        // Compared as a plain condition, so a failure does not print the whole file.
        EXPECT_TRUE(FileBytes(hive) == c.bytes);  // never replaced, not even touched
    }

    // Restored, it opens with everything in it; removed, an empty hive is made in its place.
    PutFile(hive, whole);
    std::string value(200, '\0');
    DWORD size = 200;
    // K299 is the last key the child wrote, so finding it shows that the restored hive is
    // complete. The earlier refusals must not stick once the file is good again.
    EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Many\\K299", L"v", nullptr, value.data(), &size), 0);
    EXPECT_EQ(value, std::string(200, 'x'));
    EXPECT_EQ(platform::RegistryHiveProblem(), "");
}

TEST_F(RegistryApi, AMissingHiveIsMadeWholeEvenWhenSeveralProcessesMakeItAtOnce) {
    std::vector<pid_t> children;
    // All six children are started before the first wait, so they can run at the same time. The
    // parent has not touched the hive yet, which leaves its creation to them.
    for (int i = 0; i < 6; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const std::wstring name = L"P" + std::to_wstring(i);
            // The API's return code becomes the exit code, so a child that failed shows as a
            // nonzero status in the parent.
            _exit(SHSetValueW(HKEY_LOCAL_MACHINE, L"Software\\Race", name.c_str(), REG_DWORD, Dword(1).data(), 4));
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
    }
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Race", 0, KEY_READ, key.out()), 0);
    // Six names mean that no child's write went to a hive file that another child then replaced.
    EXPECT_EQ(ValueNames(key).size(), 6u);
    // Nothing of the making is left beside it.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path() + "/registry"))
        files += entry.path().filename().string().find(".new-") == std::string::npos ? 0 : 1000;
    EXPECT_EQ(files, 0u);
}
