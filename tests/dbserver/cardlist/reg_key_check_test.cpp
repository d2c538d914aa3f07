/*
 * Checks how a trigger text is split into root, subkey and value name, when a trigger fires, and
 * which keys it must leave alone. The parsing and system-key tests are tables of texts with
 * expected answers. The other two write real values with the registry calls, run the check and
 * then query the value to see whether it was deleted. Those two create a TempRoot before their
 * first registry call, and it has to live until their last one.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbserver/cardlist/reg_key_check.h"
#include "foundation/registry/product.h"
#include "tests/support/temp_root.h"

namespace {

using NS_CLIST::RegKeyCheck;

TEST(RegKeyCheckTest, TriggerTextsOfEveryShapeParseWithoutFailing) {
    struct Case {
        const wchar_t* text;
        HKEY root;
        const wchar_t* subkey;
        const wchar_t* value;
    };
    // The first backslash ends the root name and the last one starts the value name; what lies
    // between is the subkey. In HKEY_USERS\Refresh one backslash does both jobs, so the subkey is
    // empty. The short form HKLM is not a known root, yet the rest is still split. A text ending
    // in a backslash has no value name, and that alone makes the root null although
    // HKEY_LOCAL_MACHINE is spelt correctly.
    const Case cases[] = {
        {L"HKEY_LOCAL_MACHINE\\Software\\X\\Refresh", HKEY_LOCAL_MACHINE, L"Software\\X", L"Refresh"},
        {L"hkey_current_user\\A\\B", HKEY_CURRENT_USER, L"A", L"B"},
        {L"HKEY_USERS\\Refresh", HKEY_USERS, L"", L"Refresh"},
        {L"HKEY_CLASSES_ROOT\\\\V", HKEY_CLASSES_ROOT, L"", L"V"},
        {L"HKEY_CURRENT_CONFIG\\K\\V", HKEY_CURRENT_CONFIG, L"K", L"V"},
        {L"HKLM\\Software\\X\\Refresh", nullptr, L"Software\\X", L"Refresh"},
        {L"HKEY_LOCAL_MACHINE\\Software\\", nullptr, L"Software", L""},
        {L"\\Software\\V", nullptr, L"Software", L"V"},
        {L"no backslash", nullptr, L"", L""},
        {L"", nullptr, L"", L""},
    };
    for (const Case& c : cases) {
        const RegKeyCheck check(c.text);
        EXPECT_EQ(check.root(), c.root) << c.text;
        EXPECT_EQ(check.subkey(), c.subkey) << c.text;
        EXPECT_EQ(check.valueName(), c.value) << c.text;
        // A null root means the trigger can never fire. Rows with a real root are not run, since
        // this test sets up no TempRoot to keep them off the machine's registry.
        if (!c.root) {
            EXPECT_FALSE(check.mbTestAndDelete()) << c.text;
        }
    }
}

TEST(RegKeyCheckTest, FiresOnceWhenTheValueAppearsAndDeletesIt) {
    testsupport::TempRoot root;
    const RegKeyCheck nested(L"HKEY_LOCAL_MACHINE\\Software\\TriggerTest\\Refresh");
    const RegKeyCheck underRoot(L"HKEY_LOCAL_MACHINE\\Refresh");
    EXPECT_FALSE(nested.mbTestAndDelete()) << "the key does not exist yet";

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TriggerTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The key now exists but holds no value, which must not count as firing.
    EXPECT_FALSE(nested.mbTestAndDelete());
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"Refresh", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    EXPECT_TRUE(nested.mbTestAndDelete());
    EXPECT_NE(RegQueryValueExW(key, L"Refresh", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // The call that fired also removed the value, so the same const object finds nothing the
    // second time.
    EXPECT_FALSE(nested.mbTestAndDelete());
    RegCloseKey(key);

    // Written directly on the predefined root handle, because a text with a single backslash
    // parses to an empty subkey.
    ASSERT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, L"Refresh", 0, REG_SZ, reinterpret_cast<const BYTE*>(u""), 2),
              ERROR_SUCCESS);
    EXPECT_TRUE(underRoot.mbTestAndDelete());
    EXPECT_FALSE(underRoot.mbTestAndDelete());
}

}  // namespace

namespace {

// Keys the system itself reads, however the path is spelt, against ordinary keys beside them.
TEST(RegKeyCheckTest, TriggersUnderTheKeysTheSystemReadsAreKnownHoweverSpelt) {
    struct Case {
        const wchar_t* text;
        bool system;
    };
    // Matching ignores case and doubled backslashes and goes by whole path components:
    // Software\Classes\AppID is covered, Software\ClassesX is not. A "." or ".." component makes
    // the answer true even for an ordinary key, as Software\.\X shows beside Software\X. The root
    // counts too: Software\Classes is a system key under HKEY_LOCAL_MACHINE but not under
    // HKEY_CURRENT_USER.
    const Case cases[] = {
        {L"HKEY_LOCAL_MACHINE\\Software\\Veltrano\\Applications\\Stacklyn Enterprise\\MailService\\Password", true},
        {L"hkey_local_machine\\SOFTWARE\\veltrano\\APPLICATIONS\\stacklyn enterprise\\Location", true},
        {L"HKEY_LOCAL_MACHINE\\Software\\\\Veltrano\\Applications\\Stacklyn Enterprise\\\\MailService\\Password", true},
        {L"HKEY_LOCAL_MACHINE\\Software\\Veltrano\\Applications\\Stacklyn Enterprise\\", false},  // no value name
        {L"HKEY_LOCAL_MACHINE\\Software\\Other\\..\\Veltrano\\Applications\\Stacklyn Enterprise\\Password", true},
        {L"HKEY_LOCAL_MACHINE\\Software\\.\\X\\Refresh", true},
        {L"HKEY_CURRENT_USER\\Software\\Veltrano\\Applications\\Stacklyn Enterprise\\Language", true},
        {L"HKEY_CLASSES_ROOT\\CLSID\\{0}\\InprocServer32\\ThreadingModel", true},
        {L"HKEY_CLASSES_ROOT\\Refresh", true},
        {L"HKEY_LOCAL_MACHINE\\Software\\Classes\\AppID\\X", true},
        {L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TesmiraDbServer\\ImagePath", true},
        {L"HKEY_LOCAL_MACHINE\\system\\currentcontrolset\\services\\EventLog\\X", true},
        {L"HKEY_LOCAL_MACHINE\\Software\\X\\Refresh", false},
        {L"HKEY_LOCAL_MACHINE\\Software\\Veltrano\\Applications\\Other\\Refresh", false},
        {L"HKEY_LOCAL_MACHINE\\Software\\ClassesX\\Refresh", false},
        {L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Refresh", false},
        {L"HKEY_CURRENT_USER\\Software\\Classes\\Refresh", false},
        {L"HKEY_USERS\\Software\\Veltrano\\Applications\\Stacklyn Enterprise\\X", false},
        {L"HKLM\\Software\\Veltrano\\Applications\\Stacklyn Enterprise\\X", false},  // no root: never fires
    };
    for (const Case& c : cases) EXPECT_EQ(RegKeyCheck(c.text).mbUnderSystemKey(), c.system) << c.text;
}

TEST(RegKeyCheckTest, AValueTheSystemReadsIsNeverDeleted) {
    testsupport::TempRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes: one character and its terminator, two bytes each, make 4.
    ASSERT_EQ(RegSetValueExW(key, L"Password", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4), ERROR_SUCCESS);
    const RegKeyCheck check(L"HKEY_LOCAL_MACHINE\\" + std::wstring(kMailServiceKeyPath) + L"\\Password");
    // The value does exist here, so false can only come from the system-key rule, not from a
    // missing value.
    EXPECT_FALSE(check.mbTestAndDelete());
    EXPECT_EQ(RegQueryValueExW(key, L"Password", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
