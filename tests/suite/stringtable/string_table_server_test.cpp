/*
 * Exercises a COM object that opens a language file by its base name and looks texts up by section
 * and id. The fixture points the LanFileDir setting at a temporary folder, enters an apartment and
 * creates the server; a test then writes a file, calls Open and reads through Get. Open completes
 * the name with the language, GB unless the user's Language setting says otherwise, and the Lan
 * ending. The creation test does without the fixture because it has to start outside an apartment.
 */
#include "suite/stringtable/string_table_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/com/apartment.h"
#include "platform/com/bstr_t.h"
#include "platform/core/utf16.h"
#include "tests/foundation/strings/lan_fixture.h"
#include "tests/support/temp_root.h"

namespace {

class StringTableServerTest : public ::testing::Test {
protected:
    StringTableServerTest() : folder_(root_.path() + "/LanFiles") {
        std::filesystem::create_directories(folder_);
        lanfixture::SetString(HKEY_LOCAL_MACHINE, L"LanFileDir", platform::FromUtf8(folder_));
        // Creation fails with CO_E_NOTINITIALIZED outside an apartment, so this has to come first.
        CoInitialize(nullptr);
        EXPECT_EQ(CreateStringTableServer(IID_IStringTableServer, reinterpret_cast<void**>(&server_)), S_OK);
    }
    ~StringTableServerTest() override {
        // The object must go before its apartment does. The pointer is still null if creation
        // failed.
        if (server_) server_->Release();
        CoUninitialize();
    }

    HRESULT Open(const wchar_t* file) { return server_->Open(_bstr_t(L"VELTRANO VLT"), _bstr_t(file)); }

    // The text and the call's result, "<none>" for a null text.
    std::pair<HRESULT, std::wstring> Get(int id, const wchar_t* section) {
        // Starting from a non-null value proves that the server stores null itself when it has no
        // text; otherwise the wrapper below would try to free this made-up pointer.
        BSTR text = reinterpret_cast<BSTR>(1);
        HRESULT hr = server_->GetString(id, _bstr_t(section), &text);
        // Passing false hands the string over without a copy, so it is freed on return.
        _bstr_t owned(text, false);
        return {hr, text ? std::wstring(owned.view()) : L"<none>"};
    }

    testsupport::TempRoot root_;
    std::string folder_;
    IStringTableServer* server_ = nullptr;
};

TEST_F(StringTableServerTest, TextsBySectionAndId) {
    // The entry 99 (98) makes id 99 share the text of id 98. Id 98 has a different text in each
    // section, so the section must take part in the lookup.
    lanfixture::Write(folder_ + "/ZelInterface_GB.Lan",
                      L"\u00A7[ErrorCodes] 98 [No link.] 99 (98) [ErrorCodes]\n\u00A7[Other] 98 [Else]\n",
                      lanfixture::Form::Ansi);
    EXPECT_EQ(Get(98, L"ErrorCodes"), std::make_pair(E_UNEXPECTED, std::wstring(L"<none>")));  // nothing open yet
    ASSERT_EQ(Open(L"ZelInterface"), S_OK);
    EXPECT_EQ(Get(98, L"ErrorCodes"), std::make_pair(S_OK, std::wstring(L"No link.")));
    EXPECT_EQ(Get(99, L"ErrorCodes"), std::make_pair(S_OK, std::wstring(L"No link.")));
    EXPECT_EQ(Get(98, L"Other"), std::make_pair(S_OK, std::wstring(L"Else")));
    // S_FALSE passes a SUCCEEDED check, so a caller has to compare with S_OK or test the text for
    // null.
    EXPECT_EQ(Get(97, L"ErrorCodes"), std::make_pair(S_FALSE, std::wstring(L"<none>")));
}

TEST_F(StringTableServerTest, UnavailableWithoutItsFile) {
    EXPECT_EQ(Open(L"ZelInterface"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    lanfixture::Write(folder_ + "/ZelInterface_DE.Lan", L"\u00A7[ErrorCodes] 98 [Deutsch]\n");
    EXPECT_EQ(Open(L"ZelInterface"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // not the user's language
    // The server already exists when the language changes, so the setting is read at Open. The
    // lower-case name that follows still finds the file, so case does not matter.
    lanfixture::SetString(HKEY_CURRENT_USER, L"Language", L"DE");
    ASSERT_EQ(Open(L"zelinterface"), S_OK);
    EXPECT_EQ(Get(98, L"ErrorCodes").second, L"Deutsch");
}

TEST_F(StringTableServerTest, ADamagedFileKeepsWhatCameBeforeTheDamage) {
    // Entry 98 is complete and 99 lacks its closing bracket. Open still reports S_OK, so the loss
    // shows only when 99 is looked up.
    lanfixture::Write(folder_ + "/ZelInterface_GB.Lan", L"\u00A7[ErrorCodes] 98 [Before] 99 [never closed");
    ASSERT_EQ(Open(L"ZelInterface"), S_OK);
    EXPECT_EQ(Get(98, L"ErrorCodes").second, L"Before");
    EXPECT_EQ(Get(99, L"ErrorCodes").second, L"<none>");
}

TEST_F(StringTableServerTest, FileNamesStayInsideTheLanguageFolder) {
    // This file does exist, so E_INVALIDARG shows that the name is refused for its form and not
    // because nothing was found.
    lanfixture::Write(root_.path() + "/Outside_GB.Lan", L"\u00A7[ErrorCodes] 1 [x]\n");
    for (const wchar_t* name : {L"../Outside", L"sub/ZelInterface", L"", L"..", L"/etc/passwd"})
        EXPECT_EQ(Open(name), E_INVALIDARG) << platform::ToUtf8(name);
}

TEST(StringTableServerCreation, NeedsAnApartmentAndOffersItsInterfaces) {
    testsupport::TempRoot root;
    // A failed creation must overwrite this value with null.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateStringTableServer(IID_IStringTableServer, &object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    CoInitialize(nullptr);
    EXPECT_EQ(CreateStringTableServer(IID_IClassFactory, &object), E_NOINTERFACE);
    ASSERT_EQ(CreateStringTableServer(IID_IUnknown, &object), S_OK);
    auto* unknown = static_cast<IUnknown*>(object);
    IStringTableServer* server = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IStringTableServer, reinterpret_cast<void**>(&server)), S_OK);
    // Creation gave one reference and QueryInterface a second, so the counts fall to 1 and then 0,
    // both before the apartment is left.
    EXPECT_EQ(server->Release(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    CoUninitialize();
}

}  // namespace
