/*
 * Checks how RegKeyCheck splits a card list's trigger text into root, subkey and value name, and
 * how mbTestAndDelete uses those parts to find and consume the registry value. The first test only
 * parses, apart from asking checks with a null root to fire. The second follows one trigger
 * through its states in order: no key, key without value, value present, value gone.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbserver/cardlist/reg_key_check.h"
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
    // The expected parts split at the first and the last backslash. In HKEY_USERS\Refresh these
    // are the same one, so the subkey is empty. HKLM is no accepted root name and gives a null
    // root, while its other parts are still filled in.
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
        // An empty value name also leaves the root null, so such a check never fires.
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
    EXPECT_FALSE(nested.mbTestAndDelete());
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"Refresh", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    // A true answer removes the value, so one request fires once.
    EXPECT_TRUE(nested.mbTestAndDelete());
    EXPECT_NE(RegQueryValueExW(key, L"Refresh", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_FALSE(nested.mbTestAndDelete());
    RegCloseKey(key);

    // This value has another type and sits directly under the root, so neither the type nor an
    // empty subkey stops the trigger.
    ASSERT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, L"Refresh", 0, REG_SZ, reinterpret_cast<const BYTE*>(u""), 2),
              ERROR_SUCCESS);
    EXPECT_TRUE(underRoot.mbTestAndDelete());
    EXPECT_FALSE(underRoot.mbTestAndDelete());
}

}  // namespace
