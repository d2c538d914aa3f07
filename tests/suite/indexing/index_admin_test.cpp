// The indexing service's administration objects against a private machine root: catalogs and
// their folders, scopes, the machine check and the state file shared by every user of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "platform/com/bstr_t.h"
#include "platform/com/com_ptr.h"
#include "platform/core/casefold.h"
#include "platform/core/computer_name.h"
#include "platform/core/utf16.h"
#include "suite/indexing/index_factory.h"
#include "suite/indexing/index_state.h"
#include "suite/indexing/logon_passwords.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// The Windows error codes wrapped as HRESULTs, the form in which the administration objects report
// a duplicate and a missing item.
constexpr HRESULT kExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Reads in binary so that comparisons are exact to the byte. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Every file and folder below `folder`, as paths relative to it.
std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> found;
    // With an error code the iterator of a missing folder is simply the end iterator, so the
    // result is empty for a missing folder as well as for an empty one.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
        found.push_back(fs::relative(it->path(), folder).string());
    // Directory order is unspecified; sorting makes results comparable.
    std::sort(found.begin(), found.end());
    return found;
}

// Asks the object for a typed interface and returns a reference of its own. A null object or a
// refused query is recorded as a test failure and yields a null pointer.
template <class Interface>
CComPtr<Interface> As(IDispatch* object) {
    CComPtr<Interface> typed;
    EXPECT_TRUE(object);
    // The check above does not leave the function, so the null case still has to be kept away from
    // the call.
    if (object) {
        EXPECT_EQ(object->QueryInterface(uuidof<Interface>(), reinterpret_cast<void**>(&typed)), S_OK);
    }
    return typed;
}

// Takes ownership: the false argument attaches the BSTR without copying it, and the temporary
// frees it. Pass each BSTR here once and do not use it afterwards.
std::wstring Text(BSTR owned) { return std::wstring(_bstr_t(owned, false).view()); }

// An argument that borrows `text`'s string, so `text` must outlive it.
VARIANT TextArgument(const _bstr_t& text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = text;
    return value;
}

// An argument left out.
VARIANT MissingArgument() {
    VARIANT none;
    VariantInit(&none);
    none.vt = VT_ERROR;
    none.scode = DISP_E_PARAMNOTFOUND;
    return none;
}

// Gives each test a private machine root and one administration object. The root is declared
// first, so it is in place before the constructor body creates the object and is removed last.
class IndexAdminTest : public ::testing::Test {
protected:
    IndexAdminTest() {
        EXPECT_EQ(IndexServerCreateInstance(CLSID_AdminIndexServer, IID_IAdminIndexServer,
                                            reinterpret_cast<void**>(&admin_)),
                  S_OK);
        // Only works out the path; tests that need the folder beforehand create it themselves.
        common_ = fs::path(root_.path()) / "ProgramData";
    }

    std::wstring Under(const std::string& relative) const {
        return platform::FromUtf8((common_ / relative).string());
    }

    // For catalogs that are expected to succeed. Tests of refused catalogs call the object
    // directly, because this helper records any other result as a failure.
    CComPtr<ICatAdm> AddCatalog(const std::wstring& name, const std::wstring& location) {
        CComPtr<IDispatch> catalog;
        EXPECT_EQ(admin_->AddCatalog(_bstr_t(name.c_str()), _bstr_t(location.c_str()), &catalog), S_OK);
        return As<ICatAdm>(catalog);
    }

    testsupport::TempRoot root_;
    fs::path common_;
    CComPtr<IAdminIndexServer> admin_;
};

TEST_F(IndexAdminTest, AddCatalogMakesItsFolderWithAMarkerAndRemovalTakesOnlyWhatItMade) {
    // Made before the catalog is added, so that the two catalogs differ in who created their
    // folder.
    fs::create_directories(common_ / "Existing");
    AddCatalog(L"Made", Under("Indexes/Made"));
    AddCatalog(L"Kept", Under("Existing"));
    EXPECT_TRUE(fs::is_regular_file(common_ / "Indexes/Made/.indexing-catalog"));
    EXPECT_TRUE(fs::is_regular_file(common_ / "Existing/.indexing-catalog"));

    // Both removals spell the name in another case than the one it was added with, so they also
    // show that the lookup ignores case.
    EXPECT_EQ(admin_->RemoveCatalog(_bstr_t(L"MADE"), VARIANT_TRUE), S_OK);
    EXPECT_EQ(admin_->RemoveCatalog(_bstr_t(L"kept"), VARIANT_TRUE), S_OK);
    EXPECT_FALSE(fs::exists(common_ / "Indexes/Made"));
    EXPECT_TRUE(fs::is_directory(common_ / "Indexes"));  // a parent stays
    EXPECT_TRUE(fs::is_directory(common_ / "Existing"));  // it was there before
    EXPECT_FALSE(fs::exists(common_ / "Existing/.indexing-catalog"));
    // The first removal took the entry out of the list, so a second one finds nothing.
    EXPECT_EQ(admin_->RemoveCatalog(_bstr_t(L"Made"), VARIANT_TRUE), kNotFound);
}

TEST_F(IndexAdminTest, AFolderThatHoldsOtherFilesIsNotRemoved) {
    AddCatalog(L"Cat", Under("Cat"));
    std::ofstream(common_ / "Cat/index.dat") << "data";
    // The removal succeeds although the folder has to stay: the catalog had created it, but a file
    // that is not the catalog's own now lies in it.
    EXPECT_EQ(admin_->RemoveCatalog(_bstr_t(L"Cat"), VARIANT_TRUE), S_OK);
    EXPECT_EQ(ReadFile(common_ / "Cat/index.dat"), "data");
}

TEST_F(IndexAdminTest, CatalogNamesCompareWithoutCaseAndADuplicateFails) {
    AddCatalog(L"Sales", Under("Sales"));
    CComPtr<IDispatch> again;
    EXPECT_EQ(admin_->AddCatalog(_bstr_t(L"SALES"), _bstr_t(Under("Other").c_str()), &again), kExists);
    EXPECT_FALSE(again);
    // The duplicate is refused before anything is created on disk, so the new location leaves no
    // folder behind.
    EXPECT_FALSE(fs::exists(common_ / "Other"));

    CComPtr<IDispatch> found;
    ASSERT_EQ(admin_->GetCatalogByName(_bstr_t(L"sales"), &found), S_OK);
    BSTR name = nullptr, location = nullptr;
    ASSERT_EQ(As<ICatAdm>(found)->get_CatalogName(&name), S_OK);
    ASSERT_EQ(As<ICatAdm>(found)->get_CatalogLocation(&location), S_OK);
    // Comparison ignores case, but the spelling given at creation is what is stored and returned.
    EXPECT_EQ(Text(name), L"Sales");
    EXPECT_EQ(Text(location), Under("Sales"));

    CComPtr<IDispatch> missing;
    EXPECT_EQ(admin_->GetCatalogByName(_bstr_t(L"Nope"), &missing), kNotFound);
    EXPECT_FALSE(missing);
}

TEST_F(IndexAdminTest, LocationsOutsideTheCommonDataFolderOrThroughALinkMakeNothing) {
    const fs::path outside = fs::path(root_.path()) / "outside";
    fs::create_directories(outside);
    fs::create_directories(common_);
    // Makes a path that looks as if it lay below the common folder but leads out of it: link/x is
    // really outside/x.
    fs::create_directory_symlink(outside, common_ / "link");
    // Malformed locations, such as relative ones or those with a parent step, give E_INVALIDARG.
    // Well-formed ones in a forbidden place give E_ACCESSDENIED, and these include the common
    // folder itself and IndexingService, where the state file is kept.
    struct Case {
        std::wstring location;
        HRESULT expected;
    } cases[] = {
        {platform::FromUtf8((outside / "x").string()), E_ACCESSDENIED},
        {L"/etc", E_ACCESSDENIED},
        {Under("link/x"), E_ACCESSDENIED},
        {Under("a/../../outside/x"), E_INVALIDARG},
        {L"relative/x", E_INVALIDARG},
        {Under("IndexingService/x"), E_ACCESSDENIED},
        {platform::FromUtf8(common_.string()), E_ACCESSDENIED},
    };
    // The same name serves every row, which works only because each attempt must fail; one that
    // succeeded would turn the following rows into duplicates.
    for (const Case& c : cases) {
        CComPtr<IDispatch> catalog;
        EXPECT_EQ(admin_->AddCatalog(_bstr_t(L"Cat"), _bstr_t(c.location.c_str()), &catalog), c.expected)
            << platform::ToUtf8(c.location);
    }
    // A refusal must come before any folder or marker is made, even at the far end of the link.
    EXPECT_TRUE(Tree(outside).empty());
    CComPtr<IDispatch> none;
    EXPECT_EQ(admin_->GetCatalogByName(_bstr_t(L"Cat"), &none), kNotFound);
}

TEST_F(IndexAdminTest, ScopesAreFoundByPathAndAliasAndEnumeratedInOrder) {
    CComPtr<ICatAdm> catalog = AddCatalog(L"Cat", Under("Cat"));
    const VARIANT none = MissingArgument();
    CComPtr<IDispatch> first, second, duplicate;
    ASSERT_EQ(catalog->AddScope(_bstr_t(L"/srv/a"), VARIANT_FALSE, none, none, &first), S_OK);
    ASSERT_EQ(catalog->AddScope(_bstr_t(L"/srv/b"), VARIANT_TRUE, none, none, &second), S_OK);
    EXPECT_EQ(catalog->AddScope(_bstr_t(L"/srv/a"), VARIANT_FALSE, none, none, &duplicate), kExists);
    EXPECT_EQ(catalog->AddScope(_bstr_t(L"/srv/../etc"), VARIANT_FALSE, none, none, &duplicate), E_INVALIDARG);
    ASSERT_EQ(As<IScopeAdm>(first)->put_Alias(_bstr_t(L"Alpha")), S_OK);
    EXPECT_EQ(As<IScopeAdm>(second)->put_Alias(_bstr_t(L"ALPHA")), kExists);

    CComPtr<IDispatch> byAlias, noAlias;
    ASSERT_EQ(catalog->GetScopeByAlias(_bstr_t(L"alpha"), &byAlias), S_OK);
    BSTR path = nullptr;
    ASSERT_EQ(As<IScopeAdm>(byAlias)->get_Path(&path), S_OK);
    EXPECT_EQ(Text(path), L"/srv/a");
    EXPECT_EQ(catalog->GetScopeByAlias(_bstr_t(L""), &noAlias), kNotFound);  // b has none

    std::vector<std::wstring> paths;
    VARIANT_BOOL more = VARIANT_FALSE;
    ASSERT_EQ(catalog->FindFirstScope(&more), S_OK);
    while (more) {
        CComPtr<IDispatch> scope;
        ASSERT_EQ(catalog->GetScope(&scope), S_OK);
        BSTR text = nullptr;
        ASSERT_EQ(As<IScopeAdm>(scope)->get_Path(&text), S_OK);
        paths.push_back(Text(text));
        ASSERT_EQ(catalog->FindNextScope(&more), S_OK);
    }
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"/srv/a", L"/srv/b"}));
}

TEST_F(IndexAdminTest, ALogonPasswordNeverReachesTheStateFile) {
    CComPtr<ICatAdm> catalog = AddCatalog(L"Cat", Under("Cat"));
    _bstr_t user(L"DOMAIN\\indexer"), secret(L"Pa55-w0rd-XYZ");
    const VARIANT logon = TextArgument(user), password = TextArgument(secret);
    CComPtr<IDispatch> scope;
    ASSERT_EQ(catalog->AddScope(_bstr_t(L"/srv/a"), VARIANT_FALSE, logon, password, &scope), S_OK);
    ASSERT_EQ(As<IScopeAdm>(scope)->SetLogonInfo(_bstr_t(L"other"), _bstr_t(L"Second-S3cret")), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(As<IScopeAdm>(scope)->get_Logon(&name), S_OK);
    EXPECT_EQ(Text(name), L"other");
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = ReadFile(entry.path());
        EXPECT_EQ(bytes.find("Pa55-w0rd"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("Second-S3cret"), std::string::npos) << entry.path();
    }
}

TEST_F(IndexAdminTest, OnlyTheLocalMachineCanBeAdministered) {
    const std::wstring host = platform::HostName();
    // All of these mean this machine: empty, a dot, the loopback names and addresses, and the host
    // name in upper case, short and full. The short form cuts at the first dot, so pc.example
    // becomes pc; without a dot, find returns npos and substr keeps the whole name.
    for (std::wstring name : {std::wstring(L""), std::wstring(L"."), std::wstring(L"LocalHost"),
                              std::wstring(L"127.0.0.1"), std::wstring(L"::1"), platform::UpperCase(host),
                              host.substr(0, host.find(L'.')), platform::FullHostName()})
        EXPECT_EQ(admin_->put_MachineName(_bstr_t(name.c_str())), S_OK) << platform::ToUtf8(name);
    // A foreign name is refused as soon as it is set, before any administration call is made.
    EXPECT_EQ(admin_->put_MachineName(_bstr_t(L"fileserver.invalid")),
              HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
}

TEST_F(IndexAdminTest, StartAndStopAreSeenByEveryObject) {
    CComPtr<IAdminIndexServer> other;
    ASSERT_EQ(IndexServerCreateInstance(CLSID_AdminIndexServer, IID_IAdminIndexServer, reinterpret_cast<void**>(&other)),
              S_OK);
    // Starts with the opposite of the expected answer, so the check passes only if IsRunning
    // really writes the result.
    VARIANT_BOOL running = VARIANT_TRUE;
    ASSERT_EQ(other->IsRunning(&running), S_OK);
    EXPECT_EQ(running, VARIANT_FALSE);
    ASSERT_EQ(admin_->Start(), S_OK);
    // The second object was created before the start and had already answered once, so it must
    // look at the shared state again instead of keeping its first answer.
    ASSERT_EQ(other->IsRunning(&running), S_OK);
    EXPECT_EQ(running, VARIANT_TRUE);
}

// Writers with objects of their own, as several processes would have, lose no change.
TEST_F(IndexAdminTest, ConcurrentWritersLoseNoCatalog) {
    constexpr int kWriters = 4, kEach = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([this, w] {
            // Each thread uses an object of its own, so the writers share nothing but the state
            // file, and no lock inside a single object could hide a lost update.
            CComPtr<IAdminIndexServer> admin;
            ASSERT_EQ(IndexServerCreateInstance(CLSID_AdminIndexServer, IID_IAdminIndexServer,
                                                reinterpret_cast<void**>(&admin)),
                      S_OK);
            for (int i = 0; i < kEach; ++i) {
                // Names run from W0C0 to W3C9 and are all different, so no addition may fail as a
                // duplicate.
                const std::wstring name = L"W" + std::to_wstring(w) + L"C" + std::to_wstring(i);
                CComPtr<IDispatch> catalog;
                EXPECT_EQ(admin->AddCatalog(_bstr_t(name.c_str()), _bstr_t(Under(platform::ToUtf8(name)).c_str()),
                                            &catalog),
                          S_OK);
            }
        });
    for (auto& writer : writers) writer.join();
    // Read from the file and not through one of the objects, after every writer has ended. If one
    // writer had saved over another's change, fewer than 4 x 10 = 40 catalogs would be left.
    indexing::IndexState state;
    std::wstring error;
    ASSERT_EQ(indexing::ReadState(state, error), S_OK);
    EXPECT_EQ(state.catalogs.size(), static_cast<size_t>(kWriters * kEach));
}

TEST_F(IndexAdminTest, NamesWithControlCharactersSurviveTheFileAndADamagedFileIsNeverOverwritten) {
    indexing::IndexState state;
    state.running = true;
    // The values hold tabs and line ends, which separate fields and records in the file, and
    // percent signs. A reader that took the literal %41 for an escape would give back A.
    state.catalogs.push_back({L"a\tb\n%41", L"/x/\r", true, {{L"/p\t", L"al%ias", true, L"log\non"}}});
    indexing::IndexState back;
    ASSERT_TRUE(indexing::ParseState(indexing::FormatState(state), back));
    ASSERT_EQ(back.catalogs.size(), 1u);
    EXPECT_EQ(back.catalogs[0].name, L"a\tb\n%41");
    EXPECT_EQ(back.catalogs[0].location, L"/x/\r");
    EXPECT_EQ(back.catalogs[0].scopes[0].alias, L"al%ias");
    EXPECT_EQ(back.catalogs[0].scopes[0].logon, L"log\non");
    EXPECT_TRUE(back.running);

    fs::create_directories(common_ / "IndexingService");
    // The first line is well formed, but the catalog record lacks fields, so the failure comes
    // from the record.
    std::ofstream(common_ / "IndexingService/catalogs.state") << "indexing-state 1\ncatalog\tonly-two\n";
    // Start has to read the existing state before it can save a change. An unreadable file must
    // stop it there, because writing a fresh state would destroy what could still be recovered.
    EXPECT_EQ(admin_->Start(), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
    EXPECT_EQ(ReadFile(common_ / "IndexingService/catalogs.state"), "indexing-state 1\ncatalog\tonly-two\n");
}

std::wstring StateFileText(const fs::path& common) {
    return platform::FromUtf8(ReadFile(common / "IndexingService/catalogs.state"));
}

// The writer takes a state up to the reader's limit and refuses one byte more, leaving the file.
TEST_F(IndexAdminTest, NoChangeMakesAStateFileItsReaderRefuses) {
    indexing::IndexState state;
    state.catalogs.push_back({L"Big", L"/", false, {}});
    const size_t base = indexing::FormatState(state).size();
    state.catalogs[0].location += std::wstring(indexing::kMaxStateFileBytes - base, L'a');
    std::wstring error;
    ASSERT_EQ(indexing::UpdateState(
                  [&](indexing::IndexState& current, std::wstring&) {
                      current = state;
                      return S_OK;
                  },
                  error),
              S_OK);
    const std::string written = ReadFile(common_ / "IndexingService/catalogs.state");
    EXPECT_EQ(written.size(), indexing::kMaxStateFileBytes);
    indexing::IndexState back;
    ASSERT_EQ(indexing::ReadState(back, error), S_OK);
    ASSERT_EQ(back.catalogs.size(), 1u);

    bool ran = false;
    EXPECT_EQ(indexing::UpdateState(
                  [&](indexing::IndexState& current, std::wstring&) {
                      current.catalogs[0].location += L"a";
                      return S_OK;
                  },
                  error, [&] { ran = true; }),
              HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
    EXPECT_FALSE(ran);
    EXPECT_EQ(ReadFile(common_ / "IndexingService/catalogs.state"), written);
}

// An alias of eight million characters once made a 24 MB state file that no later call could
// read; now it is refused and the service goes on.
TEST_F(IndexAdminTest, AnAliasTooLargeForTheStateIsRefusedAndTheServiceGoesOn) {
    CComPtr<ICatAdm> catalog = AddCatalog(L"Cat", Under("Cat"));
    const VARIANT none = MissingArgument();
    CComPtr<IDispatch> scope;
    ASSERT_EQ(catalog->AddScope(_bstr_t(L"/srv/a"), VARIANT_FALSE, none, none, &scope), S_OK);
    ASSERT_EQ(As<IScopeAdm>(scope)->put_Alias(_bstr_t(L"A")), S_OK);
    const std::wstring before = StateFileText(common_);
    const std::wstring huge(8'000'000, L'\u20ac');
    EXPECT_EQ(As<IScopeAdm>(scope)->put_Alias(_bstr_t(huge.c_str())), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(StateFileText(common_), before);
    BSTR alias = nullptr;
    ASSERT_EQ(As<IScopeAdm>(scope)->get_Alias(&alias), S_OK);
    EXPECT_EQ(Text(alias), L"A");
    EXPECT_EQ(admin_->Start(), S_OK);
}

TEST_F(IndexAdminTest, LogonPasswordsAreBoundedInLengthAndCountAndARefusedOneKeepsNothing) {
    CComPtr<ICatAdm> catalog = AddCatalog(L"Cat", Under("Cat"));
    const _bstr_t user(L"reader");
    // Twelve scopes with passwords of seven million characters each.
    const _bstr_t huge(std::wstring(7'000'000, L's').c_str());
    for (int i = 0; i < 12; ++i) {
        const std::wstring path = L"/srv/big" + std::to_wstring(i);
        CComPtr<IDispatch> scope;
        EXPECT_EQ(catalog->AddScope(_bstr_t(path.c_str()), VARIANT_FALSE, TextArgument(user), TextArgument(huge), &scope),
                  E_INVALIDARG);
        EXPECT_FALSE(indexing::HasLogonPassword(L"Cat", path));
    }
    const _bstr_t longest(std::wstring(indexing::kMaxLogonPasswordLength, L'p').c_str());
    CComPtr<IDispatch> scope;
    ASSERT_EQ(catalog->AddScope(_bstr_t(L"/srv/a"), VARIANT_FALSE, TextArgument(user), TextArgument(longest), &scope),
              S_OK);
    EXPECT_TRUE(indexing::HasLogonPassword(L"Cat", L"/srv/a"));
    const std::wstring oneScope = StateFileText(common_);
    EXPECT_EQ(As<IScopeAdm>(scope)->SetLogonInfo(_bstr_t(L"other"),
                                                 _bstr_t(std::wstring(indexing::kMaxLogonPasswordLength + 1, L'p').c_str())),
              E_INVALIDARG);
    EXPECT_EQ(StateFileText(common_), oneScope);  // the logon name stays too

    // Filled up with other scopes' passwords: a new one is refused, with its scope; a scope
    // that holds one may change it.
    std::wstring error;
    for (int i = 0; SUCCEEDED(indexing::SetLogonPassword(L"Filler", L"/f" + std::to_wstring(i), L"x", error)); ++i)
        ASSERT_LE(i, static_cast<int>(indexing::kMaxLogonPasswords));
    CComPtr<IDispatch> refused;
    EXPECT_EQ(catalog->AddScope(_bstr_t(L"/srv/b"), VARIANT_FALSE, TextArgument(user), TextArgument(longest), &refused),
              E_OUTOFMEMORY);
    EXPECT_EQ(StateFileText(common_), oneScope);
    EXPECT_EQ(As<IScopeAdm>(scope)->SetLogonInfo(_bstr_t(L"third"), _bstr_t(L"new")), S_OK);
    indexing::ForgetLogonPasswords(L"Filler");
    EXPECT_EQ(catalog->AddScope(_bstr_t(L"/srv/b"), VARIANT_FALSE, TextArgument(user), TextArgument(longest), &refused),
              S_OK);
    indexing::ForgetLogonPasswords(L"Cat");
}

}  // namespace

namespace {

struct ToolRun {
    // Stays -1 when the tool could not be started or did not exit normally, so it cannot be
    // mistaken for a real exit code.
    int exitCode = -1;
    std::string output;
};

// The arguments pass through a shell, so the caller must quote anything the shell would interpret.
// Error output is merged into the captured text.
ToolRun RunIndexAdm(const std::string& arguments) {
    ToolRun run;
    FILE* pipe = ::popen((std::string(TESMIRA_INDEXADM_TOOL) + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
    // Output is read to its end first, so the tool is not cut off while writing. pclose returns a
    // wait status, from which the exit code has to be extracted: exit 3 gives 3, an end by signal
    // gives -1.
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(IndexAdminTest, TheAdminToolPrintsCatalogsAndScopesWithoutControlCharacters) {
    // The name contains the escape sequence that clears a terminal, which would take effect if the
    // tool printed it raw.
    CComPtr<ICatAdm> catalog = AddCatalog(L"Sales\x1b[2J", Under("Sales"));
    VARIANT logon, password;
    VariantInit(&logon);
    VariantInit(&password);
    _bstr_t user(L"reader"), secret(L"Hidden-Pw-1");
    logon.vt = password.vt = VT_BSTR;
    logon.bstrVal = user;
    password.bstrVal = secret;
    CComPtr<IDispatch> scope;
    ASSERT_EQ(catalog->AddScope(_bstr_t(L"/srv/sales"), VARIANT_FALSE, logon, password, &scope), S_OK);
    ASSERT_EQ(As<IScopeAdm>(scope)->put_Alias(_bstr_t(L"S")), S_OK);

    const std::string location = (common_ / "Sales").string();
    ToolRun list = RunIndexAdm("list");
    EXPECT_EQ(list.exitCode, 0);
    // The whole output is compared, so any extra text, such as the password, would fail the test.
    // The escape character appears as a question mark, while the rest of the sequence stays as
    // harmless text.
    EXPECT_EQ(list.output, "Indexing service: stopped\nCatalog Sales?[2J\t" + location +
                               "\n    scope /srv/sales\tS\treader\tinclude\n");
    EXPECT_EQ(RunIndexAdm("catalogs").output, "Sales?[2J\t" + location + "\n");
    // The lookup takes the real name with its escape character, not the printed form, and again
    // ignores case. The single quotes keep the shell from treating the bracket as a pattern.
    EXPECT_EQ(RunIndexAdm("scopes 'sales\x1b[2J'").output, "/srv/sales\tS\treader\tinclude\n");
    // An unknown catalog and an unknown command have different exit codes, 3 and 2, so scripts can
    // tell them apart.
    EXPECT_EQ(RunIndexAdm("scopes Nope").exitCode, 3);
    EXPECT_EQ(RunIndexAdm("bogus").exitCode, 2);
}

}  // namespace
