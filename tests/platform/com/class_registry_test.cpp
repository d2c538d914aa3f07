// Creation through the class registry and registration with regsvr32, against a small test
// server built as an in-process shared object.
#include "platform/com/class_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/server/registrar.h"
#include "platform/core/guid.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/platform/com/testserver/test_server.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"

namespace {

// This path has no root prefix because KeyExists, Text and SetText below open their paths under
// HKEY_CLASSES_ROOT.
const std::wstring kClassKey = L"CLSID\\" + platform::GuidText(CLSID_TestCounter, true, true);

// Any failure to open the key counts as absent, not just a missing key.
bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A null value name reads the key's default value. Only REG_SZ is accepted, and every failure,
// including a text that does not fit into the 4096 bytes, comes back as "<missing>", so a failed
// comparison shows it in the test output.
std::wstring Text(const std::wstring& path, const wchar_t* value = nullptr) {
    BYTE buffer[4096];
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return L"<missing>";
    return platform::RegStringText(buffer, size);
}

// SHSetValueW creates the key when it is not there, so tests can plant values under paths that
// nothing has registered. The assertion returns from this helper only; the calling test is marked
// failed but runs on.
void SetText(const std::wstring& path, const wchar_t* value, const std::wstring& text) {
    std::string bytes = platform::RegStringBytes(text);
    ASSERT_EQ(SHSetValueW(HKEY_CLASSES_ROOT, path.c_str(), value, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

// This text is kept apart from the thread's error info, which a failed creation must leave alone.
std::wstring Description() { return platform::LastCreationFailure(); }

// Each test runs on a thread whose apartment is initialised by the constructor. The temporary root
// is a member, so it exists before that and is removed only after the destructor body has unloaded
// the servers.
class ClassRegistryTest : public ::testing::Test {
protected:
    ClassRegistryTest() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ClassRegistryTest() override {
        // Servers are unloaded while the apartment still exists, so one test's server does not
        // count in the next test's LoadedServerCount.
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    void Register() { testsupport::RegisterComServers({TESMIRA_COM_TEST_SERVER}); }

    testsupport::TempRoot root_;
};

TEST_F(ClassRegistryTest, ARegisteredServerMakesObjectsThroughItsClassObject) {
    Register();
    EXPECT_EQ(Text(kClassKey), L"Test Counter");
    EXPECT_EQ(Text(kClassKey + L"\\InprocServer32"), platform::FromUtf8(TESMIRA_COM_TEST_SERVER));
    EXPECT_EQ(Text(kClassKey + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");

    // Each of these context masks must lead to the in-process server.
    for (DWORD context : {CLSCTX_INPROC_SERVER, CLSCTX_ALL, DWORD{23}}) {
        ITestCounter* counter = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, context, IID_ITestCounter,
                                   reinterpret_cast<void**>(&counter)),
                  S_OK);
        // Two calls give 2 on a fresh object. If the passes shared one object, the second pass
        // would read 4 and the third 6.
        LONG value = 0;
        counter->Next(&value);
        counter->Next(&value);
        EXPECT_EQ(value, 2);  // each creation is an object of its own
        counter->Release();
    }

    IUnknown* unknown = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
              S_OK);
    // TestCounter names no interface besides ITestCounter, so there is nothing to run and that
    // counts as success.
    EXPECT_EQ(OleRun(unknown), S_OK);
    // The pointer starts non-null, so the null check below proves that the failed creation cleared
    // it.
    void* other = &unknown;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // IUnknown is the interface COM demands when an outer object is given, so the refusal can only
    // be about aggregation.
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, unknown, CLSCTX_ALL, IID_IUnknown, &other), CLASS_E_NOAGGREGATION);

    // A live object keeps its server loaded; once it is gone the server can be unloaded.
    EXPECT_EQ(platform::LoadedServerCount(), 1u);
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::LoadedServerCount(), 1u);
    // This is the last live object: the loop released its counters and the two failed creations
    // handed none out.
    unknown->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::LoadedServerCount(), 0u);
}

TEST_F(ClassRegistryTest, ProgIdsNameTheirClass) {
    Register();
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"Tesmira.TestCounter.1", &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_TestCounter);
    // The lookup ignores case, as registry key names do.
    EXPECT_EQ(CLSIDFromProgID(L"tesmira.testcounter.1", &clsid), S_OK);
    EXPECT_EQ(CLSIDFromProgID(L"Tesmira.NoSuchClass", &clsid), CO_E_CLASSSTRING);
    // Here the ProgID key exists but its CLSID text does not parse, which must give the same code
    // as an unknown ProgID.
    SetText(L"Tesmira.Broken\\CLSID", nullptr, L"not a guid");
    EXPECT_EQ(CLSIDFromProgID(L"Tesmira.Broken", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ClassRegistryTest, ServersThatCannotServeFailWithTheirCodeAndAText) {
    std::string textFile = root_.path() + "/not-a-library.so";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before anything tries to load it.
    std::ofstream(textFile) << "plain text\n";
    struct Case {
        const char* what;
        std::wstring server;  // empty: no InprocServer32 key
        HRESULT expected;
        const wchar_t* inText;
    };
    // Each case fails one step later than the one before: no server named, file absent, file not
    // loadable, entry point absent. The last two share a code, so only the text tells them apart.
    const Case cases[] = {
        {"no InprocServer32", L"", REGDB_E_CLASSNOTREG, L"no in-process server"},
        {"missing file", platform::FromUtf8(root_.path() + "/gone.so"), CO_E_DLLNOTFOUND, L"gone.so"},
        {"not a shared object", platform::FromUtf8(textFile), CO_E_ERRORINDLL, L"could not be loaded"},
        {"no DllGetClassObject", platform::FromUtf8(TESMIRA_COM_NO_ENTRY), CO_E_ERRORINDLL, L"DllGetClassObject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the previous case's InprocServer32 would remain. The result is ignored
        // because the first pass has nothing to delete.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey.c_str());
        // The class key is present in every case, so the first one fails for its missing subkey
        // and not for an unknown class.
        SetText(kClassKey, nullptr, L"Test Counter");
        if (!c.server.empty()) SetText(kClassKey + L"\\InprocServer32", nullptr, c.server);
        void* object = &root_;
        EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &object), c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_NE(Description().find(c.inText), std::wstring::npos);
    }
    // The last case gets as far as looking up the entry point, and even that file must not stay
    // counted as a loaded server.
    EXPECT_EQ(platform::LoadedServerCount(), 0u);
}

TEST_F(ClassRegistryTest, OnlyRegisteredInProcessServersOnAnInitialisedThread) {
    // The thread's error info belongs to its caller: a failed creation leaves it as it was.
    ICreateErrorInfo* callers = nullptr;
    ASSERT_EQ(CreateErrorInfo(&callers), S_OK);
    IErrorInfo* callersInfo = nullptr;
    callers->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&callersInfo));
    // The thread takes a reference of its own, so callers and callersInfo still have to be
    // released below.
    SetErrorInfo(0, callersInfo);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_NE(Description().find(platform::GuidText(CLSID_TestCounter, true, true)), std::wstring::npos);
    IErrorInfo* left = nullptr;
    // Reading hands over the thread's reference and empties its slot. The pointer must be the same
    // object, not merely one with equal text.
    EXPECT_EQ(GetErrorInfo(0, &left), S_OK);
    EXPECT_EQ(left, callersInfo);
    if (left) left->Release();
    callersInfo->Release();
    callers->Release();
    Register();
    // The class is registered by now, so only the context mask can cause this refusal.
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // This undoes the constructor's CoInitializeEx, to show that a registered class alone is not
    // enough.
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    // The destructor calls CoUninitialize once more, so the apartment has to be initialised again.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

TEST_F(ClassRegistryTest, Regsvr32RegistersAndRemovesKeepingTheSharedParents) {
    testsupport::ToolRun run = testsupport::RunRegsvr32({TESMIRA_COM_TEST_SERVER});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("DllRegisterServer in"), std::string::npos);
    // Re-registration removes whatever an older registration left under the class.
    SetText(kClassKey + L"\\Stale", nullptr, L"old");
    // A neighbour under the shared CLSID key shows that neither re-registration nor removal
    // reaches beyond the server's own class.
    SetText(L"CLSID\\{00000000-1111-2222-3333-444444444444}", nullptr, L"Another class");
    ASSERT_EQ(testsupport::RunRegsvr32({"/s", TESMIRA_COM_TEST_SERVER}).exitCode, 0);
    EXPECT_FALSE(KeyExists(kClassKey + L"\\Stale"));

    // Switches are taken with a dash or a slash and in either case: "-U" here, "/u" below. With
    // "/s" the tool prints nothing.
    run = testsupport::RunRegsvr32({"-U", "/s", TESMIRA_COM_TEST_SERVER});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(KeyExists(kClassKey));
    EXPECT_FALSE(KeyExists(L"Tesmira.TestCounter.1"));
    EXPECT_TRUE(KeyExists(L"CLSID\\{00000000-1111-2222-3333-444444444444}"));
    // Removing what is not there is no failure.
    EXPECT_EQ(testsupport::RunRegsvr32({"/u", "/s", TESMIRA_COM_TEST_SERVER}).exitCode, 0);
}

// The codes tell how far the tool got: 1 for unusable arguments, 3 when the file cannot be loaded,
// 4 when the entry point is absent, 5 when the server's own registration fails.
TEST_F(ClassRegistryTest, Regsvr32ExitCodes) {
    std::string textFile = root_.path() + "/plain.txt";
    std::ofstream(textFile) << "plain text\n";
    EXPECT_EQ(testsupport::RunRegsvr32({}).exitCode, 1);
    EXPECT_EQ(testsupport::RunRegsvr32({"/x", TESMIRA_COM_TEST_SERVER}).exitCode, 1);
    EXPECT_EQ(testsupport::RunRegsvr32({root_.path() + "/gone.so"}).exitCode, 3);
    testsupport::ToolRun run = testsupport::RunRegsvr32({textFile});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.output.find("failed to load"), std::string::npos);
    EXPECT_EQ(testsupport::RunRegsvr32({TESMIRA_COM_NO_ENTRY}).exitCode, 4);
    // The test server's DllRegisterServer looks for this variable and then returns E_ACCESSDENIED,
    // the 0x80070005 expected in the output. It is unset right after the run, since it would make
    // later registrations fail too.
    setenv("TESMIRA_TEST_REFUSE_REGISTRATION", "1", 1);
    run = testsupport::RunRegsvr32({TESMIRA_COM_TEST_SERVER});
    unsetenv("TESMIRA_TEST_REFUSE_REGISTRATION");
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_NE(run.output.find("0x80070005"), std::string::npos);
}

TEST_F(ClassRegistryTest, RemovalKeepsWhatOthersPutIntoASharedKey) {
    using platform::RegistryScriptKey;
    RegistryScriptKey version = platform::ScriptKey(L"1.0", L"Library");
    RegistryScriptKey library = platform::ScriptKey(L"{11111111-2222-3333-4444-555555555555}", L"", {version});
    library.hasDefault = false;
    // The library key may go only when nothing is left in it, whereas TypeLib, made with KeptKey,
    // stays in any case.
    library.removal = RegistryScriptKey::Removal::kDeleteIfEmpty;
    std::vector<RegistryScriptKey> script{platform::KeptKey(L"TypeLib", {library})};

    ASSERT_EQ(platform::RegisterScript(HKEY_CLASSES_ROOT, script), S_OK);
    // The script does not know version 2.0, so removal must take 1.0 away and leave the library
    // key standing for 2.0.
    SetText(L"TypeLib\\{11111111-2222-3333-4444-555555555555}\\2.0", nullptr, L"Another version");
    ASSERT_EQ(platform::UnregisterScript(HKEY_CLASSES_ROOT, script), S_OK);
    EXPECT_FALSE(KeyExists(L"TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0"));
    EXPECT_TRUE(KeyExists(L"TypeLib\\{11111111-2222-3333-4444-555555555555}\\2.0"));

    // With the foreign version gone, the same round of registering and removing must now delete
    // the library key as well.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"TypeLib\\{11111111-2222-3333-4444-555555555555}\\2.0");
    ASSERT_EQ(platform::RegisterScript(HKEY_CLASSES_ROOT, script), S_OK);
    ASSERT_EQ(platform::UnregisterScript(HKEY_CLASSES_ROOT, script), S_OK);
    EXPECT_FALSE(KeyExists(L"TypeLib\\{11111111-2222-3333-4444-555555555555}"));
    EXPECT_TRUE(KeyExists(L"TypeLib"));
}

}  // namespace
