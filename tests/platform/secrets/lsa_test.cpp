/*
 * Runs the LSA private-data calls against a secrets folder in a temporary root, and checks both
 * the statuses they return and the files they leave. The fixture opens a full-access policy handle
 * before each test, and its helpers turn wide strings into counted LSA strings and use that handle
 * unless given another. Several tests go around the calls and read, damage or replace the files
 * directly, then call again to see how the change is reported. The write fault hook outlives a
 * single call, so it has to be cleared before normal writes can be expected.
 */
#include "platform/secrets/lsa.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// Describes `text` as an LSA string the way callers do: UTF-16 byte lengths over wchar_t text.
// The string points into `text`, which must outlive it.
LSA_UNICODE_STRING Describe(const std::wstring& text) {
    // Lengths count UTF-16 bytes, not wchar_t storage: "v1" gives 4 and 6, and one character
    // beyond the 16-bit range also gives 4 and 6. Both fields are 16 bits wide, so 32766 units
    // (65532 and 65534) is the most that fits; one more would wrap the maximum to 0.
    USHORT length = static_cast<USHORT>(platform::LsaStringByteLength(text));
    return {length, static_cast<USHORT>(length + 2), const_cast<wchar_t*>(text.c_str())};
}

// A file that cannot be opened reads as an empty string, so callers that need the file to exist
// must check for that.
std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in place, so an existing file keeps its mode and owner. The temporary stream
// closes at the end of the statement, before any later call reads the file.
void WriteRaw(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the set-id
// and sticky bits, so comparing with 0700 also proves those are clear.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class Lsa : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Open(POLICY_ALL_ACCESS, &policy), STATUS_SUCCESS); }
    // Runs even when an ASSERT ends a test early, so a fault hook left set cannot reach the next
    // test. A test that closes `policy` itself must set it to null, or it would be closed twice.
    void TearDown() override {
        if (policy) LsaClose(policy);
        platform::SetAtomicWriteFaultForTesting(nullptr);
    }

    static NTSTATUS Open(ACCESS_MASK access, LSA_HANDLE* handle) {
        LSA_OBJECT_ATTRIBUTES attributes{};
        return LsaOpenPolicy(nullptr, &attributes, access, handle);
    }
    // A null `on` selects the fixture's handle, so a null handle cannot be tested through this
    // helper.
    NTSTATUS Store(const std::wstring& name, const std::wstring& value, LSA_HANDLE on = nullptr) {
        LSA_UNICODE_STRING key = Describe(name), data = Describe(value);
        return LsaStorePrivateData(on ? on : policy, &key, &data);
    }
    // Deletion is asked for by a null data pointer. A string of length 0 is different: it stores
    // an empty value.
    NTSTATUS Delete(const std::wstring& name) {
        LSA_UNICODE_STRING key = Describe(name);
        return LsaStorePrivateData(policy, &key, nullptr);
    }
    NTSTATUS Retrieve(const std::wstring& name, std::wstring* value, LSA_HANDLE on = nullptr) {
        LSA_UNICODE_STRING key = Describe(name);
        // Starts as a non-null junk pointer, so the null check below proves that a failing call
        // cleared it.
        PLSA_UNICODE_STRING data = reinterpret_cast<PLSA_UNICODE_STRING>(1);
        NTSTATUS status = LsaRetrievePrivateData(on ? on : policy, &key, &data);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(data, nullptr);
            return status;
        }
        EXPECT_EQ(data->MaximumLength, data->Length + 2);
        EXPECT_TRUE(platform::LsaStringText(*data, value));
        // The index is a count of wchar_t, not Length / 2. For a single character that takes two
        // UTF-16 units, the terminator is at index 1 while Length / 2 is 2.
        EXPECT_EQ(data->Buffer[value->size()], L'\0');
        LsaFreeMemory(data);
        return status;
    }

    testsupport::TempRoot root;
    // Built from `root`, which therefore has to be declared before it.
    std::string folder = root.path() + "/secrets";
    LSA_HANDLE policy = nullptr;
};

const std::wstring kGuid = L"6B29FC40-CA47-1067-B31D-00DD010662DA";

}  // namespace

TEST_F(Lsa, StoredValuesComeBackAsTheyWere) {
    const std::wstring values[] = {
        L"",
        L"pa\u00DFw\u00F6rd",
        L"a\U0001F600b",                      // two UTF-16 units in one wchar_t
        std::wstring(1, wchar_t(0xD800)),     // a lone surrogate, as Windows text may hold
        std::wstring(L"nul\0inside", 10),
        std::wstring(32766, L'x'),            // the longest value
    };
    // All values go under one name, so every store after the first also replaces an existing
    // secret.
    for (const auto& value : values) {
        ASSERT_EQ(Store(kGuid, value), STATUS_SUCCESS);
        std::wstring back;
        ASSERT_EQ(Retrieve(kGuid, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, value);
    }
    std::wstring tooLong(32767, L'x');
    // Filled in by hand because Describe would wrap MaximumLength to 0 here. The length is 65534,
    // which leaves no room for a terminator in a 16-bit maximum.
    LSA_UNICODE_STRING key = Describe(kGuid), data{65534, 65534, tooLong.data()};
    EXPECT_EQ(LsaStorePrivateData(policy, &key, &data), STATUS_INVALID_PARAMETER);
    std::wstring back;
    EXPECT_EQ(Retrieve(kGuid, &back), STATUS_SUCCESS);
    // The refused store left the last value of the loop in place.
    EXPECT_EQ(back.size(), 32766u);
}

// Calls the API directly, since the Retrieve helper hands back only the text and not the length.
TEST_F(Lsa, ReturnedLengthCountsUtf16Bytes) {
    ASSERT_EQ(Store(L"astral", L"\U0001F600"), STATUS_SUCCESS);
    const std::wstring name = L"astral";
    LSA_UNICODE_STRING key = Describe(name);
    PLSA_UNICODE_STRING data = nullptr;
    ASSERT_EQ(LsaRetrievePrivateData(policy, &key, &data), STATUS_SUCCESS);
    EXPECT_EQ(data->Length, 4);
    EXPECT_EQ(data->Buffer[0], L'\U0001F600');
    LsaFreeMemory(data);
}

TEST_F(Lsa, NamesCompareWithoutCase) {
    ASSERT_EQ(Store(L"Mail-Password", L"v1"), STATUS_SUCCESS);
    ASSERT_EQ(Store(L"MAIL-PASSWORD", L"v2"), STATUS_SUCCESS);
    std::wstring back;
    ASSERT_EQ(Retrieve(L"mail-password", &back), STATUS_SUCCESS);
    EXPECT_EQ(back, L"v2");
}

TEST_F(Lsa, MissingSecretIsNotFoundAndNullDataDeletes) {
    std::wstring back;
    EXPECT_EQ(Retrieve(kGuid, &back), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Delete(kGuid), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Store(kGuid, L"value"), STATUS_SUCCESS);
    EXPECT_EQ(Delete(kGuid), STATUS_SUCCESS);
    EXPECT_EQ(Retrieve(kGuid, &back), STATUS_OBJECT_NAME_NOT_FOUND);
    // The file is named after the secret in lower case. With the capitals of kGuid this path would
    // never exist on a case-sensitive file system, and the check would pass for nothing.
    EXPECT_FALSE(fs::exists(folder + "/" + "6b29fc40-ca47-1067-b31d-00dd010662da"));
}

TEST_F(Lsa, BadNamesAreRefusedBeforeAnyFileIsTouched) {
    // Covers separators, leading dots, spaces, non-ASCII text, an embedded null, unpaired braces,
    // braces around something that is no GUID, and a name one character over the limit of 255.
    const std::wstring bad[] = {
        L"", L".", L"..", L".machine-key", L".hidden", L"a/b", L"../secrets", L"a\\b", L"a b",
        L"caf\u00E9", std::wstring(L"a\0b", 3), L"{" + kGuid, kGuid + L"}", L"{1234}",
        L"{6B29FC40-CA47-1067-B31D-00DD010662DZ}", std::wstring(256, L'n'),
    };
    // The entry count is compared again after the loop, so a refused name that still left a file
    // behind would show.
    auto before = std::distance(fs::directory_iterator(folder), {});
    for (const auto& name : bad) {
        std::wstring back;
        EXPECT_EQ(Store(name, L"v"), STATUS_OBJECT_NAME_INVALID) << platform::ToUtf8(name);
        EXPECT_EQ(Retrieve(name, &back), STATUS_OBJECT_NAME_INVALID) << platform::ToUtf8(name);
        EXPECT_EQ(Delete(name), STATUS_OBJECT_NAME_INVALID) << platform::ToUtf8(name);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), before);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_OBJECT_NAME_INVALID), ERROR_INVALID_NAME);

    // The accepted side of the same limits: a GUID with both braces or none, a dot that is not
    // first, and exactly 255 characters.
    for (const std::wstring& good : {L"{" + kGuid + L"}", kGuid, std::wstring(L"a.b_c-9"), std::wstring(255, L'n')})
        EXPECT_EQ(Store(good, L"v"), STATUS_SUCCESS) << platform::ToUtf8(good);
}

TEST_F(Lsa, ValuesAreEncryptedAtRestInPrivateFiles) {
    const std::wstring value = L"correct horse battery";
    ASSERT_EQ(Store(kGuid, value), STATUS_SUCCESS);
    const std::string file = folder + "/6b29fc40-ca47-1067-b31d-00dd010662da";
    std::string raw = ReadRaw(file);
    ASSERT_FALSE(raw.empty());
    // The text is searched for in both encodings, since finding only one absent would not rule out
    // the other.
    EXPECT_EQ(raw.find(platform::ToUtf8(value)), std::string::npos);
    EXPECT_EQ(raw.find(platform::ToUtf16LE(value)), std::string::npos);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(folder + "/.machine-key"), 0600u);

    // A fresh nonce per write: storing the same value again gives other bytes.
    ASSERT_EQ(Store(kGuid, value), STATUS_SUCCESS);
    EXPECT_NE(ReadRaw(file), raw);
}

TEST_F(Lsa, DamagedOrMovedFilesReadAsCorruptionNotAsText) {
    ASSERT_EQ(Store(L"first", L"first value"), STATUS_SUCCESS);
    ASSERT_EQ(Store(L"second", L"second value"), STATUS_SUCCESS);
    const std::string file = folder + "/first";
    const std::string good = ReadRaw(file);

    std::vector<std::string> damaged;
    // Flips a single bit at the start, at two early offsets, in the middle and in the last byte,
    // so a change anywhere from front to end has to be noticed.
    for (size_t at : {size_t(0), size_t(4), size_t(8), good.size() / 2, good.size() - 1}) {
        std::string d = good;
        d[at] ^= 0x01;
        damaged.push_back(d);
    }
    damaged.push_back(good.substr(0, good.size() - 1));
    damaged.push_back(good.substr(0, 10));
    damaged.push_back("");
    damaged.push_back(ReadRaw(folder + "/second"));  // another secret's file under this name
    for (const auto& bytes : damaged) {
        WriteRaw(file, bytes);
        std::wstring back = L"untouched";
        EXPECT_EQ(Retrieve(L"first", &back), STATUS_INTERNAL_DB_CORRUPTION);
        EXPECT_EQ(back, L"untouched");
    }
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_INTERNAL_DB_CORRUPTION), ERROR_INTERNAL_DB_CORRUPTION);

    // Reading the restored bytes proves that only the damage caused the failures above. From here
    // the secret's file stays good and the key file is what breaks, first one byte short and then
    // missing.
    WriteRaw(file, good);
    std::wstring back;
    ASSERT_EQ(Retrieve(L"first", &back), STATUS_SUCCESS);
    const std::string key = ReadRaw(folder + "/.machine-key");
    WriteRaw(folder + "/.machine-key", key.substr(0, key.size() - 1));
    EXPECT_EQ(Retrieve(L"first", &back), STATUS_INTERNAL_DB_CORRUPTION);
    fs::remove(folder + "/.machine-key");
    EXPECT_EQ(Retrieve(L"first", &back), STATUS_INTERNAL_DB_CORRUPTION);
}

TEST_F(Lsa, AnInterruptedStoreLeavesTheOldSecret) {
    ASSERT_EQ(Store(kGuid, L"old"), STATUS_SUCCESS);
    for (auto step : {platform::AtomicWriteStep::kWrite, platform::AtomicWriteStep::kRename}) {
        // Returning 0 lets a step go ahead, so only the chosen one fails. The hook holds `step` by
        // reference and must be cleared before this pass of the loop ends.
        platform::SetAtomicWriteFaultForTesting(
            [&](platform::AtomicWriteStep s, const std::string&) { return s == step ? platform::kSimulateCrash : 0; });
        EXPECT_FALSE(NT_SUCCESS(Store(kGuid, L"new")));
        platform::SetAtomicWriteFaultForTesting(nullptr);
        std::wstring back;
        ASSERT_EQ(Retrieve(kGuid, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, L"old");
    }
}

TEST_F(Lsa, HandlesGrantOnlyTheirAccess) {
    LSA_HANDLE readOnly = nullptr, writeOnly = nullptr;
    ASSERT_EQ(Open(POLICY_GET_PRIVATE_INFORMATION, &readOnly), STATUS_SUCCESS);
    ASSERT_EQ(Open(POLICY_CREATE_SECRET, &writeOnly), STATUS_SUCCESS);
    // Refused before anything is stored, so the value read back further down can only come from
    // the write-only handle.
    EXPECT_EQ(Store(kGuid, L"v", readOnly), STATUS_ACCESS_DENIED);
    ASSERT_EQ(Store(kGuid, L"v", writeOnly), STATUS_SUCCESS);
    std::wstring back;
    EXPECT_EQ(Retrieve(kGuid, &back, writeOnly), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Retrieve(kGuid, &back, readOnly), STATUS_SUCCESS);
    EXPECT_EQ(LsaClose(readOnly), STATUS_SUCCESS);
    // `readOnly` still holds the old value, so this and the next call check that a closed handle
    // is recognised and refused.
    EXPECT_EQ(LsaClose(readOnly), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Retrieve(kGuid, &back, readOnly), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaClose(writeOnly), STATUS_SUCCESS);
    EXPECT_EQ(LsaClose(nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(Lsa, MalformedStringsAreInvalidParameters) {
    std::wstring name = L"name";
    // Each string breaks one rule: an odd byte length, a length of 8 above its maximum of 6, and a
    // length without a buffer. Each is then tried both as the name and as the data.
    LSA_UNICODE_STRING odd{3, 10, name.data()};
    LSA_UNICODE_STRING overlong{8, 6, name.data()};
    LSA_UNICODE_STRING noBuffer{2, 2, nullptr};
    std::wstring astral = L"\U0001F600";
    LSA_UNICODE_STRING splitPair{2, 4, astral.data()};  // ends inside the character's two units
    LSA_UNICODE_STRING good = Describe(name);
    for (LSA_UNICODE_STRING* bad : {&odd, &overlong, &noBuffer, &splitPair}) {
        PLSA_UNICODE_STRING data = nullptr;
        EXPECT_EQ(LsaRetrievePrivateData(policy, bad, &data), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(LsaStorePrivateData(policy, &good, bad), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(Lsa, TheSecretsFolderMustBeOursAndIsKeptPrivate) {
    // The folder is changed behind the API's back, so the fixture's handle is closed first.
    // Setting it to null keeps TearDown from closing it again.
    LsaClose(policy);
    policy = nullptr;
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    LSA_HANDLE handle = nullptr;
    ASSERT_EQ(Open(POLICY_ALL_ACCESS, &handle), STATUS_SUCCESS);
    LsaClose(handle);
    EXPECT_EQ(ModeOf(folder), 0700u);

    // Giving the folder to another owner needs root, so other users skip this part.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0);
        EXPECT_EQ(Open(POLICY_ALL_ACCESS, &handle), STATUS_ACCESS_DENIED);
        // `handle` still held the value closed above, so null here means the failed open reset it.
        EXPECT_EQ(handle, nullptr);
        // Ownership is put back so that it cannot be the reason for the refusal below.
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    }

    // A link in the folder's place is not followed to wherever it points.
    fs::rename(folder, root.path() + "/elsewhere");
    // The target is the same folder that was accepted before, so the link alone causes the
    // refusal.
    fs::create_directory_symlink(root.path() + "/elsewhere", folder);
    EXPECT_EQ(Open(POLICY_ALL_ACCESS, &handle), STATUS_ACCESS_DENIED);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED);
}
