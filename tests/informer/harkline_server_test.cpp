// The built Harkline as administrators and the service meet it: registered with regsvr32,
// created through the class registry, exporting its four entry points only.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "informer/harkline_lib.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_ptr.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/peers/archive_server/notification_exchange.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"

namespace {

// Every key and value below `path` of HKCR, one line each: "key = default" (or "key" without
// one) and "key [name] = value".
void Dump(const std::wstring& path, std::set<std::wstring>& lines) {
    // Adds the lines of one key and calls itself for each subkey. A key that cannot be opened adds
    // nothing.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    bool hasDefault = false;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Both sizes are set again in each round, because the call overwrites them with the
        // lengths it found.
        DWORD nameSize = 256;
        BYTE data[4096];
        DWORD dataSize = sizeof(data);
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
        // Only REG_SZ data is shown as text; a REG_DWORD, for example, becomes "<type 4>".
        std::wstring text = type == REG_SZ ? platform::RegStringText(data, dataSize) : L"<type " + std::to_wstring(type) + L">";
        // The default value of a key is the one with an empty name.
        if (name[0] == L'\0') {
            hasDefault = true;
            lines.insert(path + L" = " + text);
        } else {
            lines.insert(path + L" [" + name + L"] = " + text);
        }
    }
    // Keeps a key visible that has no default, and perhaps no values or subkeys at all. HKCR
    // itself has no name to print and is left out.
    if (!hasDefault && !path.empty()) lines.insert(path);
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameSize = 256;
        if (RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // A first-level key is its bare name, a deeper one is joined with a backslash. Each level
        // keeps its own handle open until its subkeys are done.
        Dump(path.empty() ? name : path + L"\\" + name, lines);
    }
    RegCloseKey(key);
}

// A set, so the order in which the registry lists keys does not matter to the comparison.
std::set<std::wstring> Classes() {
    std::set<std::wstring> lines;
    Dump(L"", lines);
    return lines;
}

TEST(HarklineServer, Regsvr32WritesItsKeysAndRemovesThemKeepingTheSharedParents) {
    testsupport::TempRoot root;
    const std::wstring file = platform::FromUtf8(testsupport::HarklineFile());
    // The folder without its last slash, as HELPDIR stores it.
    const std::wstring folder = file.substr(0, file.rfind(L'/'));
    ASSERT_EQ(testsupport::RunRegsvr32({"/s", testsupport::HarklineFile()}).exitCode, 0);
    // Keys without a default value stand as bare lines. AppID\Harkline.DLL has two lines for this
    // reason: the bare key, and its named value AppID.
    const std::set<std::wstring> expected = {
        L"AppID",
        L"AppID\\{BE918D70-566B-49CE-8468-199EB0FC1583} = Harkline",
        L"AppID\\Harkline.DLL",
        L"AppID\\Harkline.DLL [AppID] = {BE918D70-566B-49CE-8468-199EB0FC1583}",
        L"Harkline.Harker.1 = Harker Class",
        L"Harkline.Harker.1\\CLSID = {30A09820-1922-4551-873F-3060EE62767C}",
        L"Harkline.Harker = Harker Class",
        L"Harkline.Harker\\CLSID = {30A09820-1922-4551-873F-3060EE62767C}",
        L"Harkline.Harker\\CurVer = Harkline.Harker.1",
        L"CLSID",
        L"CLSID\\{30A09820-1922-4551-873F-3060EE62767C} = Harker Class",
        L"CLSID\\{30A09820-1922-4551-873F-3060EE62767C}\\ProgID = Harkline.Harker.1",
        L"CLSID\\{30A09820-1922-4551-873F-3060EE62767C}\\VersionIndependentProgID = Harkline.Harker",
        L"CLSID\\{30A09820-1922-4551-873F-3060EE62767C}\\InprocServer32 = " + file,
        L"CLSID\\{30A09820-1922-4551-873F-3060EE62767C}\\InprocServer32 [ThreadingModel] = Apartment",
        L"CLSID\\{30A09820-1922-4551-873F-3060EE62767C}\\AppID = {BE918D70-566B-49CE-8468-199EB0FC1583}",
        L"CLSID\\{30A09820-1922-4551-873F-3060EE62767C}\\TypeLib = {A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}",
        L"TypeLib",
        L"TypeLib\\{A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}",
        L"TypeLib\\{A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}\\1.0 = Harkline 1.0 Type Library",
        L"TypeLib\\{A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}\\1.0\\0",
        L"TypeLib\\{A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}\\1.0\\0\\win64 = " + file,
        L"TypeLib\\{A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}\\1.0\\FLAGS = 0",
        L"TypeLib\\{A7D1EE7E-1952-47AE-9A9E-47243EBEA49A}\\1.0\\HELPDIR = " + folder,
    };
    // Compares the whole of HKCR, so an extra key fails the test as well as a missing one. This
    // works because the fresh root starts with no classes.
    EXPECT_EQ(Classes(), expected);

    ASSERT_EQ(testsupport::RunRegsvr32({"/u", "/s", testsupport::HarklineFile()}).exitCode, 0);
    // AppID, CLSID and TypeLib are shared with other servers, so unregistering must leave them
    // even when they are empty.
    EXPECT_EQ(Classes(), (std::set<std::wstring>{L"AppID", L"CLSID", L"TypeLib"}));
}

TEST(HarklineServer, HarkerIsMadeThroughTheClassRegistryAndDeliversANotification) {
    testsupport::TempRoot root;
    testsupport::RegisterComServers({testsupport::HarklineFile()});
    testpeers::NotificationServer peer;
    // Header status 0, then reply status 4, which Advise must hand back through the interface.
    peer.exchange->Script({{0, 4}});
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        // As the service makes it: any server kind, as IUnknown, run, then asked for IHarker.
        CComPtr<IUnknown> unknown;
        // 23 is 1 + 2 + 4 + 16: in-process server, in-process handler, local server and remote
        // server.
        ASSERT_EQ(CoCreateInstance(CLSID_Harker, nullptr, 23, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        ASSERT_EQ(OleRun(unknown), S_OK);
        CComPtr<IHarker> harker;
        ASSERT_EQ(unknown.QueryInterface(&harker), S_OK);
        // From here the IHarker pointer alone keeps the object alive.
        unknown.Release();
        ServerInfo server{SysAllocString(L"127.0.0.1"), peer.Port()};
        NotifInfo notification{SysAllocString(L"Archive"), eProjectContentChanged, 1, 2};
        EXPECT_EQ(harker->Advise(&server, &notification), 4);
        SysFreeString(server.bsName);
        SysFreeString(notification.bsVault);
        // Asks for unloading while the object still lives; the server must refuse.
        CoFreeUnusedLibraries();
        EXPECT_EQ(platform::LoadedServerCount(), 1u);  // the object keeps it loaded
    }
    // The end of the block released the last pointer, so now the same call must unload the
    // library. It has to come before CoUninitialize, or the count would not show that the server
    // itself agreed to go.
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::LoadedServerCount(), 0u);
    CoUninitialize();
    auto notifications = peer.exchange->Notifications();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].vault, u"Archive");
    EXPECT_EQ(notifications[0].type, eProjectContentChanged);
}

TEST(HarklineServer, ExportsOnlyItsFourEntryPoints) {
    // Error output is merged into the listing, so a message from nm ends up among the names and
    // fails the comparison instead of passing unseen.
    std::string command = "nm -D --defined-only '" + testsupport::HarklineFile() + "' 2>&1";
    // pclose runs on every way out of the test, and not at all if popen returned null.
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe.get())) {
        std::string text(line);
        // A line reads "address T name", and the name follows the last space. Without a space,
        // rfind gives npos, npos + 1 is 0, and the whole line is taken.
        std::string name = text.substr(text.rfind(' ') + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                             "DllUnregisterServer"}));
}

}  // namespace
