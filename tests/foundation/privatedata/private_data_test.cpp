/*
 * Tests storing and retrieving named secrets through StorePrivateData and RetrievePrivateData.
 * Failures arrive as _com_error exceptions, which the Raised helper turns into HRESULT values for
 * comparison. Each test opens its own temporary root first, and the secrets live below it in a
 * folder named "secrets", which the later tests inspect or damage directly.
 */
#include "foundation/privatedata/private_data.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/com/com_error.h"
#include "platform/core/utf16.h"
#include "platform/core/winerror.h"
#include "platform/secrets/lsa.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// The HRESULT a call raised, or S_OK when it raised nothing.
template <typename Call>
HRESULT Raised(Call call) {
    // Only _com_error is translated. Another exception type passes through and fails the test
    // instead of being taken for a result.
    try {
        call();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

// The name is in upper case here, while the file that holds the secret has the same name in lower
// case, as the damage test relies on.
const CString kName = L"3F2504E0-4F89-11D3-9A0C-0305E82C3301";

}  // namespace

TEST(PasswordStore, StoredTextComesBackAndCanBeReplaced) {
    testsupport::TempRoot root;
    StorePrivateData(kName, L"first");
    EXPECT_EQ(RetrievePrivateData(kName), CString(L"first"));
    // The text mixes an accented letter with a character above U+FFFF, which needs a surrogate
    // pair in UTF-16, so both conversions are exercised.
    StorePrivateData(kName, L"s\u00E9cond \U0001F511");
    EXPECT_EQ(RetrievePrivateData(kName), CString(L"s\u00E9cond \U0001F511"));
    // An empty text is a value like any other: it replaces the old one and is read back, rather
    // than deleting the secret.
    StorePrivateData(kName, L"");
    EXPECT_EQ(RetrievePrivateData(kName), CString(L""));
    // Braces make another name, as the store compares names whole.
    StorePrivateData(L"{" + kName + L"}", L"braced");
    EXPECT_EQ(RetrievePrivateData(kName), CString(L""));
}

TEST(PasswordStore, RetrievedTextEndsAtItsFirstNul) {
    testsupport::TempRoot root;
    // The explicit length of 5 puts the NUL inside the text. Without it the constructor would
    // already stop at "ab" and the test would prove nothing.
    StorePrivateData(kName, CString(L"ab\0cd", 5));
    CString back = RetrievePrivateData(kName);
    EXPECT_EQ(back.GetLength(), 2);
    EXPECT_EQ(back, CString(L"ab"));
}

TEST(PasswordStore, AMissingSecretRaisesFileNotFound) {
    testsupport::TempRoot root;
    EXPECT_EQ(Raised([] { RetrievePrivateData(kName); }), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(PasswordStore, NamesThatAreNotGuidsOrPlainWordsAreRefusedWithoutTouchingFiles) {
    testsupport::TempRoot root;
    // The name with a NUL is seven characters long; a check that stopped at the NUL would see only
    // "ok" and accept it. The last entry has an opening brace without a closing one.
    const CString bad[] = {L"", L"../escape", L".hidden", L"a/b", L"a\\b", L"two words",
                           CString(L"ok\0../x", 7), L"{" + kName};
    for (const CString& name : bad) {
        EXPECT_EQ(Raised([&] { StorePrivateData(name, L"pw"); }), HRESULT_FROM_WIN32(ERROR_INVALID_NAME))
            << platform::ToUtf8(std::wstring(name.GetString(), name.GetLength()));
        EXPECT_EQ(Raised([&] { RetrievePrivateData(name); }), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    }
    const std::string folder = root.path() + "/secrets";
    // The folder may or may not exist after the refusals, but it must hold no file. The next check
    // looks where "../escape" would have landed.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(root.path() + "/escape"));
}

TEST(PasswordStore, ATextTooLongForAnLsaStringIsRefusedAndTheOldOneKept) {
    testsupport::TempRoot root;
    StorePrivateData(kName, L"old");
    // An LSA string keeps its byte counts in 16 bits. 32767 units and a terminator take 65536
    // bytes, which no longer fits, while 32766 take 65534 and do. In the second call 32765 plus a
    // surrogate pair again makes 32767.
    EXPECT_EQ(Raised([] { StorePrivateData(kName, CString(L'x', 32767)); }),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // A character above U+FFFF counts twice, as in UTF-16.
    EXPECT_EQ(Raised([] { StorePrivateData(kName, CString(L'x', 32765) + L"\U0001F511"); }),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RetrievePrivateData(kName), CString(L"old"));
    StorePrivateData(kName, CString(L'x', 32766));
    EXPECT_EQ(RetrievePrivateData(kName).GetLength(), 32766);
}

TEST(PasswordStore, ADamagedSecretOrAForeignFolderRaisesTheStoresError) {
    testsupport::TempRoot root;
    StorePrivateData(kName, L"password");
    const std::string file = root.path() + "/secrets/3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(20);
    char byte = static_cast<char>(f.get());
    // A stream needs a seek between reading and writing, and the read moved the position on by
    // one. Flipping a bit guarantees a changed byte, whatever was there.
    f.seekp(20);
    f.put(static_cast<char>(byte ^ 0x01));
    f.close();
    EXPECT_EQ(Raised([] { RetrievePrivateData(kName); }), HRESULT_FROM_WIN32(ERROR_INTERNAL_DB_CORRUPTION));

    fs::rename(root.path() + "/secrets", root.path() + "/moved");
    // The link leads to the same files, so only the folder itself has changed. The error also
    // changes from corruption to access denied, which shows that the folder is judged before the
    // secret is read.
    fs::create_directory_symlink(root.path() + "/moved", root.path() + "/secrets");
    EXPECT_EQ(Raised([] { RetrievePrivateData(kName); }), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Raised([] { StorePrivateData(kName, L"x"); }), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}
