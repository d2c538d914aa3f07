/*
 * Checks how an error code becomes a message for the user. A code from the table gets a localised
 * text when the string component can supply one and its English text otherwise, while codes
 * outside the table get a system text or a generated one. The fixture prepares the language folder
 * and registers the component, but each test decides whether and when to start COM, because that
 * changes the result. The last tests check the table's order and the list of minimum system
 * versions directly.
 */
#include "foundation/errors/error_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/errors/error_code_table.h"
#include "platform/com/apartment.h"
#include "platform/core/utf16.h"
#include "tests/foundation/strings/lan_fixture.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"

namespace {

std::wstring Text(uint32_t code) { return GetErrorText(static_cast<HRESULT>(code)); }

const std::wstring kOsText =
    L"The operating system version is not supported\nThe following is the minimum requirement:"
    L"\nWindows XP Service Pack 2\nWindows Server 2003 Service Pack 1";

// A language folder with the localisation component's string files in it, and a COM apartment
// on the test's thread, as the service's threads have.
class ErrorTextTest : public ::testing::Test {
protected:
    // Initialising folder_ from root_ relies on root_ being declared first. The folder and its
    // registry value are in place before a test can start COM and load the component.
    ErrorTextTest() : folder_(root_.path() + "/LanFiles") {
        std::filesystem::create_directories(folder_);
        lanfixture::SetString(HKEY_LOCAL_MACHINE, L"LanFileDir", platform::FromUtf8(folder_));
        testsupport::RegisterComServers({testsupport::StringTableServerFile()});
    }
    ~ErrorTextTest() override {
        // CoUninitialize may only balance a CoInitialize that succeeded. The destructor body runs
        // before the members are destroyed, so COM is shut down while the temporary root still
        // exists.
        if (comStarted_) CoUninitialize();
    }
    void StartCom() { comStarted_ = SUCCEEDED(CoInitialize(nullptr)); }
    void WriteLan(const std::string& name, const std::wstring& text, lanfixture::Form form = lanfixture::Form::Utf16) {
        lanfixture::Write(folder_ + "/" + name, text, form);
    }

    testsupport::TempRoot root_;
    std::string folder_;
    bool comStarted_ = false;
};

TEST_F(ErrorTextTest, TableCodesGiveTheirEnglishWithoutTheComponent) {
    StartCom();  // an apartment, but no string file: the component cannot open one
    EXPECT_EQ(Text(0x8004041A), L"Could not connect to the Archive Server.");
    // Two codes may share one text, so a message does not identify its code.
    EXPECT_EQ(Text(0x80040206), Text(0x80040221));
    EXPECT_EQ(Text(0x80004005), L"An unspecified error occurred.");
    EXPECT_EQ(Text(0x8000FFFF), L"An unspecified error occurred.");
    EXPECT_EQ(Text(0x00000001), L"The method was successfully executed but returned 'false'.");
    EXPECT_EQ(Text(0x800402D3), kOsText);
    // This code has no sentence of its own and shows its symbolic name, even when string files are
    // present.
    EXPECT_EQ(Text(0x8004027D), L"E_ZEL_GET_ZELFORMATROUTER");
    EXPECT_EQ(Text(0x8004027C),
              L"The SQL Server version is not supported by Tesmira.\n\nSupported versions:\n"
              L"  SQL Server 2019 or later.\n  For SQL Server 2019 Cumulative Update 22 or later.");
    EXPECT_EQ(Text(0x80040222), L"The ODBC data source was not found.");
    EXPECT_NE(Text(0x800402DE), Text(0x800402E0));  // one id, two English texts
}

TEST_F(ErrorTextTest, LocalisedTextsComeFromTheComponentsStringFiles) {
    StartCom();
    // A section name in brackets is followed by pairs of a number and its text. The number is the
    // table's text id and not the error code: 0x8004041A finds its text under 98.
    WriteLan("ZelInterface_GB.Lan",
             L"\u00A7[ErrorCodes] 98 [Keine Verbindung zum Archivserver.]\n285 [Datei]\n183 [Version nicht unterst\u00FCtzt.]\n"
             L"274 [Betriebssystem zu alt:]\n0 [Kein Fehler]\n");
    // This file differs in the case of its name, its encoding and its section, and must be found
    // all the same.
    WriteLan("database_gb.lan", L"\u00A7[Error Messages] 209 [ODBC-Datenquelle fehlt.]\n", lanfixture::Form::Ansi);
    WriteLan("RefDlg_GB.Lan", L"\u00A7[TS] 388 [Aktualisiert.]\n");
    EXPECT_EQ(Text(0x8004041A), L"Keine Verbindung zum Archivserver.");
    // Both codes use id 285, so the difference between their English texts disappears once the
    // file supplies one.
    EXPECT_EQ(Text(0x800402DE), L"Datei");
    EXPECT_EQ(Text(0x800402E0), L"Datei");
    EXPECT_EQ(Text(0x00000000), L"Kein Fehler");
    EXPECT_EQ(Text(0x8004041B), L"The Archive Server connection send operation timed out.");  // id not in the file
    EXPECT_EQ(Text(0x80040222), L"ODBC-Datenquelle fehlt.");
    EXPECT_EQ(Text(0x80040312), L"Aktualisiert.");
    // Only the introduction is replaced by the localised text; the version names are appended
    // unchanged.
    EXPECT_EQ(Text(0x800402D3), L"Betriebssystem zu alt:\nWindows XP Service Pack 2\nWindows Server 2003 Service Pack 1");
    // The first 48 characters are the 26 of the localised sentence, two line ends, the 19 of the
    // English heading and its line end.
    EXPECT_EQ(Text(0x8004027C).substr(0, 48), L"Version nicht unterst\u00FCtzt.\n\nSupported versions:\n");
    EXPECT_EQ(Text(0x8004027D), L"E_ZEL_GET_ZELFORMATROUTER");
}

TEST_F(ErrorTextTest, WithoutAnApartmentEveryTableTextIsEnglish) {
    WriteLan("ZelInterface_GB.Lan", L"\u00A7[ErrorCodes] 98 [Localised]\n");
    EXPECT_EQ(Text(0x8004041A), L"Could not connect to the Archive Server.");
    StartCom();
    // The earlier English answer must not be remembered: the same code is looked up again once the
    // thread has an apartment.
    EXPECT_EQ(Text(0x8004041A), L"Localised");
}

TEST_F(ErrorTextTest, TheComponentFollowsTheUserInterfaceLanguage) {
    StartCom();
    WriteLan("ZelInterface_GB.Lan", L"\u00A7[ErrorCodes] 98 [English file]\n");
    WriteLan("ZelInterface_SV.Lan", L"\u00A7[ErrorCodes] 98 [Svensk fil]\n");
    lanfixture::SetString(HKEY_CURRENT_USER, L"Language", L"SV");
    // Both language files exist, so the text shows which one was chosen and not merely which one
    // was available.
    EXPECT_EQ(Text(0x8004041A), L"Svensk fil");
}

TEST(ErrorTextFallbacks, CodesOutsideTheTable) {
    testsupport::TempRoot root;
    // Generated numbers are offsets from a start code: 0x80040450 - 0x80040432 is 30, and
    // 0x80040500 gives 0x500 - 0x200 = 768. For WinINet the low 16 bits are shown, so 0x2EE0
    // becomes 12000. The rows on both sides of a range's end, such as 0x80072FA0 and 0x80072FA1,
    // fix where it stops.
    const std::pair<uint32_t, const wchar_t*> cases[] = {
        {0x80040432, L"Archive server revision control error 0 (0x080040432)"},
        {0x80040450, L"Archive server revision control error 30 (0x080040450)"},
        {0x800404C4, L"Archive server revision control error 146 (0x0800404C4)"},
        {0x800404C5, L"The Archive Server could not decompress the file."},  // the table again
        {0x80072EE0, L"A WinINet error occured (code=12000)."},
        {0x80072EE2, L"A WinINet error occured (code=12002)."},
        {0x80072EE7, L"The server name could not be resolved."},
        {0x80072EFD, L"The attempt to connect to the server failed."},
        {0x80072EFE, L"The connection with the server has been terminated."},
        {0x80072EFF, L"The connection with the server has been reset."},
        {0x80072F83, L"The Internet connection has been lost"},
        {0x80072FA0, L"A WinINet error occured (code=12192)."},
        {0x80072FA1, L"Unknown error 0x80072FA1"},
        {0x80040500, L"IDispatch error #768"},
        {0x80070005, L"Access is denied."},  // the system's text without its line end
        {0x80070002, L"The system cannot find the file specified."},
        {0x80004002, L"No such interface supported"},
        {0x80001234, L"Unknown error 0x80001234"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(Text(code), text) << std::hex << code;
}

TEST(SystemErrorText, KeepsTheLineEndAndIsEmptyForUnknownNumbers) {
    // This function returns the system text with its line end, while GetErrorText gives the same
    // message without it.
    EXPECT_EQ(GetSystemErrorText(2), L"The system cannot find the file specified.\r\n");
    EXPECT_EQ(GetSystemErrorText(10061), L"No connection could be made because the target machine actively refused it.\r\n");
    EXPECT_EQ(GetSystemErrorText(0x4711), L"");
}

TEST(ErrorCodeTable, RowsAreInCodeOrderSoEveryCodeIsFound) {
    size_t count = 0;
    const ErrorCodeRow* rows = ErrorCodeRows(count);
    EXPECT_EQ(count, 316u);  // 322 codes, six of them built from pieces
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            // Strictly rising codes also rule out duplicates, which would leave a second row that
            // no lookup could return.
            EXPECT_LT(rows[i - 1].code, rows[i].code);
        }
        // Comparing addresses shows that the lookup found this very row and not just one with an
        // equal text.
        EXPECT_EQ(FindErrorCodeRow(static_cast<HRESULT>(rows[i].code)), &rows[i]);
        EXPECT_NE(std::wstring(rows[i].english), L"");
    }
    // These six codes have no row, so a lookup gives null and their texts have to be put together
    // elsewhere.
    for (uint32_t special : {0x80040220u, 0x80040222u, 0x8004027Cu, 0x8004027Du, 0x800402D3u, 0x80040312u})
        EXPECT_EQ(FindErrorCodeRow(static_cast<HRESULT>(special)), nullptr);
}

TEST(LstOfBstr, KeepsOrderAndRefusesToTakeFromAnEmptyList) {
    Lst<_bstr_t> list;
    // Supplies two entries, so "third" is the tail. Taking the head, the tail and the head again
    // then empties the list from both ends.
    FillMinOsVersions(list);
    list.AddTail(_bstr_t(L"third"));
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(std::wstring(list.RemoveHead().view()), L"Windows XP Service Pack 2");
    EXPECT_EQ(std::wstring(list.RemoveTail().view()), L"third");
    EXPECT_EQ(std::wstring(list.RemoveHead().view()), L"Windows Server 2003 Service Pack 1");
    EXPECT_TRUE(list.IsEmpty());
    try {
        // Taking from an empty list throws and must leave the count at 0, not below it.
        list.RemoveHead();
        FAIL() << "an empty list gave a value";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_UNEXPECTED);
    }
    EXPECT_EQ(list.GetCount(), 0);
    list.AddTail(_bstr_t(L"again"));  // still usable; the destructor frees what is left
    EXPECT_EQ(list.GetCount(), 1);
}

}  // namespace
