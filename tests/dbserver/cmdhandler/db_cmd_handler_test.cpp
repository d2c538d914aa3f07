// The command handler's replies, byte for byte, and what the index commands leave in the
// indexing service, against a private machine root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dbserver/cmdhandler/db_cmd_handler.h"
#include "dbserver/cmdhandler/index_admin_access.h"
#include "platform/core/utf16.h"
#include "suite/indexing/index_state.h"
#include "tests/dbserver/cmdhandler/wire.h"
#include "tests/support/com_servers.h"
#include "tests/support/temp_root.h"
#include "platform/com/apartment.h"

namespace {

namespace fs = std::filesystem;
using wire::I32;
using wire::Reply;
using wire::Request;
using wire::Text;

using wire::kInvalidArg;
using wire::kInvalidArguments;
using wire::kOutOfMemory;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Gives each test its own root, indexing server registration and handler. Members are built in
// declaration order and destroyed in reverse, so root_ has to stay first: common_ is derived from
// its path, and the handler must not outlive the root or the registration.
class CmdHandlerTest : public ::testing::Test {
protected:
    CmdHandlerTest() : common_(fs::path(root_.path()) / "ProgramData") {}

    // Every request of a test goes to the same handler, so later commands meet what earlier ones
    // left behind.
    std::string Run(const std::string& request) { return wire::Run(handler_, request); }

    // Gives the absolute wide text of a path below the common application-data folder, the form in
    // which a catalog location travels in a request.
    std::wstring Under(const std::string& relative) const { return platform::FromUtf8((common_ / relative).string()); }

    // Reads the stored state without going through the handler, so a test can compare what a reply
    // claims with what was really kept. A failed read is reported as a test failure, but the
    // caller still gets a state object back.
    indexing::IndexState State() {
        indexing::IndexState state;
        std::wstring error;
        EXPECT_EQ(indexing::ReadState(state, error), S_OK);
        return state;
    }

    testsupport::TempRoot root_;
    testsupport::RegisteredServers indexing_{{TESMIRA_INDEXING_SERVER}};
    fs::path common_;
    DbCmdHandler handler_{CString(L"localhost")};
};

TEST_F(CmdHandlerTest, MalformedRequestsGetTheErrorReplyAndNoOutput) {
    // The reply when the first two numbers are at fault: fewer than eight bytes, a version other
    // than 1, or an unknown command number.
    const std::string invalid = Reply(kInvalidArg, kInvalidArguments);
    // The reply when version and command are accepted but a text is absent or its length does not
    // fit the bytes that follow. The odd-length row, for instance, announces 3 bytes and supplies
    // 1. A huge or negative length has to end here too, without being believed.
    const std::string outOfMemory = Reply(0x8007000E, kOutOfMemory);
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"empty", "", invalid},
        {"7 bytes", std::string("\x01\0\0\0\x01\0\0", 7), invalid},
        {"version 2", I32(2) + I32(4) + Text(L""), invalid},
        {"version 0", I32(0) + I32(4) + Text(L""), invalid},
        {"command 0", Request(0, L""), invalid},
        {"command 8", Request(8, L""), invalid},
        {"command -1", Request(-1), invalid},
        {"command 1 without location", Request(1, L"", L"Cat"), outOfMemory},
        {"command 4 without machine", Request(4), outOfMemory},
        {"huge text length", I32(1) + I32(4) + I32(0x7FFFFFF0) + "ab", outOfMemory},
        {"negative text length", I32(1) + I32(4) + I32(0xFFFFFFFF), outOfMemory},
        {"odd text length past the end", I32(1) + I32(6) + I32(3) + "a", outOfMemory},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.request), c.reply) << c.what;
    // The handler goes on serving after each of them.
    EXPECT_EQ(Run(Request(4, L"")), Reply(0, L""));
}

// Each command names its own method in the message, so the three replies differ. In the scope
// request the path and alias are good, which leaves the empty catalog name as the only ground for
// refusal.
TEST_F(CmdHandlerTest, EmptyCatalogNamesAreRefusedPerCommand) {
    EXPECT_EQ(Run(Request(1, L"", L"", L"")),
              Reply(kInvalidArg, L"No catalog name specified in call to DbCmdHandlerGuts::mvHandleAddIndexCatalog."));
    EXPECT_EQ(Run(Request(2, L"", L"")),
              Reply(kInvalidArg, L"No catalog name specified in call to DbCmdHandlerGuts::mvHandleRemoveIndexCatalog."));
    EXPECT_EQ(Run(Request(3, L"", L"", L"/srv", L"a", L"", L"")),
              Reply(kInvalidArg, L"No catalog name specified in call to DbCmdHandlerGuts::mvHandleAddIndexScope."));
}

TEST_F(CmdHandlerTest, AddCatalogWithoutLocationUsesTheDefaultIndexFolder) {
    ASSERT_EQ(Run(Request(1, L"", L"Sales", L"")), Reply(0, L""));
    // The folder is spelt out here and then compared both with GetDefaultIndexPath and with the
    // stored location, so the three must change together.
    const fs::path folder = common_ / "VELTRANO/VELTRANO VLT/Indexes/Sales";
    EXPECT_TRUE(fs::is_regular_file(folder / ".indexing-catalog"));
    EXPECT_EQ(GetDefaultIndexPath(L"Sales"), CString(platform::FromUtf8(folder.string())));
    ASSERT_EQ(State().catalogs.size(), 1u);
    EXPECT_EQ(State().catalogs[0].location, platform::FromUtf8(folder.string()));
}

TEST_F(CmdHandlerTest, AddingAnExistingCatalogSucceedsAndChangesNothing) {
    ASSERT_EQ(Run(Request(1, L"", L"Sales", Under("First"))), Reply(0, L""));
    // Catalog names match without regard to case, so SALES finds Sales, and "." stands for the
    // local machine just as the empty text does. The reply is success, but the new location is
    // ignored and its folder is never created.
    EXPECT_EQ(Run(Request(1, L".", L"SALES", Under("Second"))), Reply(0, L""));
    ASSERT_EQ(State().catalogs.size(), 1u);
    EXPECT_EQ(State().catalogs[0].location, Under("First"));
    EXPECT_FALSE(fs::exists(common_ / "Second"));
}

TEST_F(CmdHandlerTest, AddAndRemoveLeaveARunningServiceRunning) {
    // Command 4 starts the service. Adding and removing must both leave it running, so the state
    // is read after each step and not just at the end.
    ASSERT_EQ(Run(Request(4, L"")), Reply(0, L""));
    ASSERT_TRUE(State().running);
    ASSERT_EQ(Run(Request(1, L"", L"Cat", Under("Cat"))), Reply(0, L""));
    EXPECT_TRUE(State().running);
    ASSERT_EQ(Run(Request(2, L"", L"cat")), Reply(0, L""));
    EXPECT_TRUE(State().running);
    EXPECT_TRUE(State().catalogs.empty());
    // The folder did not exist before the add, so it belongs to the catalog and goes with it.
    EXPECT_FALSE(fs::exists(common_ / "Cat"));
    // A catalog that is not there counts as removed.
    EXPECT_EQ(Run(Request(2, L"", L"Cat")), Reply(0, L""));
}

// Removing a catalog once removed its location even when the catalog had been given another
// program's empty folder.
TEST_F(CmdHandlerTest, RemovingACatalogLeavesAFolderItWasGiven) {
    // Theirs exists before its catalog is added and Ours does not. That difference alone decides
    // whether removal deletes the folder or just the marker file inside it.
    fs::create_directories(common_ / "Theirs");
    ASSERT_EQ(Run(Request(1, L"", L"Adopted", Under("Theirs"))), Reply(0, L""));
    ASSERT_EQ(Run(Request(1, L"", L"Made", Under("Ours"))), Reply(0, L""));
    ASSERT_EQ(Run(Request(2, L"", L"Adopted")), Reply(0, L""));
    ASSERT_EQ(Run(Request(2, L"", L"Made")), Reply(0, L""));
    EXPECT_TRUE(fs::is_directory(common_ / "Theirs"));
    EXPECT_TRUE(fs::is_empty(common_ / "Theirs"));  // the catalog's marker went with it
    EXPECT_FALSE(fs::exists(common_ / "Ours"));
    EXPECT_TRUE(State().catalogs.empty());
}

TEST_F(CmdHandlerTest, AFailedAddStartsTheServiceAgainAndRepliesTheFailure) {
    ASSERT_EQ(Run(Request(4, L"")), Reply(0, L""));
    ASSERT_EQ(Run(Request(1, L"", L"One", Under("Shared"))), Reply(0, L""));
    // The name Two is new, so it is the location that clashes. 0x800700B7 is the HRESULT form of
    // the Windows error "already exists".
    EXPECT_EQ(Run(Request(1, L"", L"Two", Under("Shared"))),
              Reply(0x800700B7, L"Another catalog uses this location."));
    EXPECT_TRUE(State().running);
}

TEST_F(CmdHandlerTest, ScopesAreAddedNamedAndListedWithTheirClosingEmptyText) {
    ASSERT_EQ(Run(Request(1, L"", L"Cat", Under("Cat"))), Reply(0, L""));
    ASSERT_EQ(Run(Request(3, L"", L"Cat", L"/srv/docs", L"Docs", L"", L"")), Reply(0, L""));
    ASSERT_EQ(Run(Request(3, L"", L"Cat", L"/srv/mail", L"Mail", L"DOM\\reader", L"secret-1")), Reply(0, L""));
    // A listing holds three texts for each scope, path, alias and logon user, and one empty text
    // closes it. Docs has no user, so its third text is empty as well: a reader has to take the
    // texts in threes and test only the first of each group for the end. Passwords are not part of
    // the reply.
    EXPECT_EQ(Run(Request(6, L"", L"cat")),
              Reply(0, L"",
                    Text(L"/srv/docs") + Text(L"Docs") + Text(L"") + Text(L"/srv/mail") + Text(L"Mail") +
                        Text(L"DOM\\reader") + Text(L"")));

    // An alias that exists moves its scope; a logon is changed only when a user is given.
    ASSERT_EQ(Run(Request(3, L"", L"Cat", L"/srv/mail2", L"MAIL", L"", L"")), Reply(0, L""));
    // Aliases match without case, so "docs" changes the scope Docs, and the listing below keeps
    // the spelling first given. Mail was moved with an empty user and therefore still shows
    // DOM\reader, while Docs now gets DOM\other.
    ASSERT_EQ(Run(Request(3, L"", L"Cat", L"/srv/docs2", L"docs", L"DOM\\other", L"secret-2")), Reply(0, L""));
    EXPECT_EQ(Run(Request(6, L"", L"Cat")),
              Reply(0, L"",
                    Text(L"/srv/docs2") + Text(L"Docs") + Text(L"DOM\\other") + Text(L"/srv/mail2") + Text(L"Mail") +
                        Text(L"DOM\\reader") + Text(L"")));
    // Both passwords begin with "secret-", so one search shows that neither was written to the
    // state file as plain text.
    const std::string state = ReadFile(common_ / "IndexingService/catalogs.state");
    EXPECT_EQ(state.find("secret-"), std::string::npos);
}

// Listing does not treat an unknown or even an empty catalog name as an error, unlike the commands
// that add or remove.
TEST_F(CmdHandlerTest, ListingAMissingCatalogGivesOnlyTheClosingText) {
    EXPECT_EQ(Run(Request(6, L"", L"Nope")), Reply(0, L"", Text(L"")));
    EXPECT_EQ(Run(Request(6, L"", L"")), Reply(0, L"", Text(L"")));
}

TEST_F(CmdHandlerTest, AScopeOfAMissingCatalogFails) {
    // Adding a scope does not create its catalog. 0x80070490 is the HRESULT form of the Windows
    // error "not found".
    EXPECT_EQ(Run(Request(3, L"", L"Nope", L"/srv", L"a", L"", L"")),
              Reply(0x80070490, L"The catalog does not exist."));
}

TEST_F(CmdHandlerTest, HostileNamesAndPathsAreRefusedAndLeaveNoFileOutside) {
    // A sibling of ProgramData under the same temporary root: outside the permitted folder, yet
    // inside the test's own tree, so anything written there can be detected.
    const fs::path outside = fs::path(root_.path()) / "outside";
    fs::create_directories(outside);
    const std::wstring outsideText = platform::FromUtf8((outside / "x").string());
    const std::wstring badName = L"The catalog name may not hold '/', '\\' or a NUL character, nor be \".\" or \"..\".";
    const std::wstring badLocation = L"The catalog location must be an absolute path without \".\" or \"..\" components.";
    const std::wstring outsideLocation = L"The catalog location must lie inside the common application-data folder.";
    // Names and dot components are refused as invalid arguments; an absolute path elsewhere gets
    // 0x80070005, access denied. Under("a/../../outside/x") starts inside the common folder but
    // would resolve to outside/x, which is why dots are refused and not resolved. The name with a
    // NUL is built with an explicit length, or it would end after "a".
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {Request(1, L"", L"a/b", L""), Reply(kInvalidArg, badName)},
        {Request(1, L"", L"..", L""), Reply(kInvalidArg, badName)},
        {Request(1, L"", L".", L""), Reply(kInvalidArg, badName)},
        {Request(1, L"", L"a\\b", L""), Reply(kInvalidArg, badName)},
        {Request(1, L"", std::wstring(L"a\0b", 3), L""), Reply(kInvalidArg, badName)},
        {Request(1, L"", L"Cat", L"../x"), Reply(kInvalidArg, badLocation)},
        {Request(1, L"", L"Cat", Under("a/../../outside/x")), Reply(kInvalidArg, badLocation)},
        {Request(1, L"", L"Cat", L"/etc"), Reply(0x80070005, outsideLocation)},
        {Request(1, L"", L"Cat", outsideText), Reply(0x80070005, outsideLocation)},
        {Request(2, L"", L"../x"), Reply(kInvalidArg, badName)},
        {Request(3, L"", L"Cat", L"../x", L"a", L"", L""),
         Reply(kInvalidArg, L"The scope path must be an absolute path without \".\" or \"..\" components.")},
    };
    // No row manages to create Cat, so the reply to the scope request also shows that its path is
    // checked before the catalog is looked up.
    for (const Case& c : cases) EXPECT_EQ(Run(c.request), c.reply);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/etc/.indexing-catalog"));
    EXPECT_TRUE(State().catalogs.empty());
}

// The state file's bytes, to show that a refused request changed nothing.
std::string StateBytes(const fs::path& common) { return ReadFile(common / "IndexingService/catalogs.state"); }

// Builds the expected refusal for a text over its limit. The limit itself is still allowed: 256
// characters against 255 give "The machine name is longer than 255 characters."
std::wstring TooLong(const wchar_t* what, size_t limit) {
    return L"The " + std::wstring(what) + L" is longer than " + std::to_wstring(limit) + L" characters.";
}

TEST_F(CmdHandlerTest, TextsPastTheirBoundsAreRefusedAndChangeNothing) {
    ASSERT_EQ(Run(Request(1, L"", L"Cat", Under("Cat"))), Reply(0, L""));
    ASSERT_EQ(Run(Request(3, L"", L"Cat", L"/srv/docs", L"Docs", L"DOM\\reader", L"pw")), Reply(0, L""));
    const std::string before = StateBytes(common_);
    // Each text is one character over its limit; the path, for example, is a slash and 4096
    // letters, 4097 in all.
    const std::wstring machine(256, L'm'), catalog(256, L'c'), path = L"/" + std::wstring(4096, L'p');
    // The location must lie inside the common folder, or it could be refused for that instead of
    // its length. The filler therefore makes up what the prefix leaves: a prefix of 40 characters
    // gets 4057 letters, 4097 together.
    const std::wstring location = Under("") + std::wstring(4097 - Under("").size(), L'l');
    // Characters outside the basic plane count twice, as they travel: 2,049 of them are 4,098 units.
    std::wstring wideAlias;
    for (int i = 0; i < 2049; ++i) wideAlias += L'\U0001F600';
    // Each label starts with the command number. Apart from the one long text the requests are
    // well formed, so nothing else should cause the refusal. The password row names the existing
    // scope Docs and its own user, where wrongly accepting it would alter a stored logon.
    struct Case {
        const char* what;
        std::string request;
        std::wstring message;
    } cases[] = {
        {"1 machine", Request(1, machine, L"New", L""), TooLong(L"machine name", 255)},
        {"1 catalog", Request(1, L"", catalog, L""), TooLong(L"catalog name", 255)},
        {"1 location", Request(1, L"", L"New", location), TooLong(L"catalog location", 4096)},
        {"2 machine", Request(2, machine, L"Cat"), TooLong(L"machine name", 255)},
        {"2 catalog", Request(2, L"", catalog), TooLong(L"catalog name", 255)},
        {"3 machine", Request(3, machine, L"Cat", L"/srv/x", L"X", L"", L""), TooLong(L"machine name", 255)},
        {"3 catalog", Request(3, L"", catalog, L"/srv/x", L"X", L"", L""), TooLong(L"catalog name", 255)},
        {"3 path", Request(3, L"", L"Cat", path, L"X", L"", L""), TooLong(L"scope path", 4096)},
        {"3 alias", Request(3, L"", L"Cat", L"/srv/x", std::wstring(4097, L'a'), L"", L""),
         TooLong(L"scope alias", 4096)},
        {"3 wide alias", Request(3, L"", L"Cat", L"/srv/x", wideAlias, L"", L""), TooLong(L"scope alias", 4096)},
        {"3 user", Request(3, L"", L"Cat", L"/srv/x", L"X", std::wstring(513, L'u'), L"pw"),
         TooLong(L"logon user name", 512)},
        {"3 password", Request(3, L"", L"Cat", L"/srv/docs", L"Docs", L"DOM\\reader", std::wstring(257, L's')),
         TooLong(L"logon password", 256)},
        {"4 machine", Request(4, machine), TooLong(L"machine name", 255)},
        {"6 machine", Request(6, machine, L"Cat"), TooLong(L"machine name", 255)},
        {"6 catalog", Request(6, L"", catalog), TooLong(L"catalog name", 255)},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.request), Reply(kInvalidArg, c.message)) << c.what;
    EXPECT_EQ(StateBytes(common_), before);
    // Two of the refused adds had an empty location. Had either gone through, the default index
    // folder would have been created below this one.
    EXPECT_FALSE(fs::exists(common_ / "VELTRANO"));
}

TEST_F(CmdHandlerTest, TextsAtTheirBoundsAreTaken) {
    // These hit the limits exactly; the path is a slash and 4095 letters, 4096 in all.
    const std::wstring catalog(255, L'c'), path = L"/" + std::wstring(4095, L'p'), user(512, L'u');
    std::wstring alias;
    // Each of these characters counts as two units, so 2048 of them make exactly 4096.
    for (int i = 0; i < 2048; ++i) alias += L'\U0001F600';
    ASSERT_EQ(Run(Request(1, L"", catalog, Under("Long"))), Reply(0, L""));
    ASSERT_EQ(Run(Request(3, L"", catalog, path, alias, user, std::wstring(256, L's'))), Reply(0, L""));
    // The listing must return the texts whole, so a silent cut at the limit would show here.
    EXPECT_EQ(Run(Request(6, L"", catalog)), Reply(0, L"", Text(path) + Text(alias) + Text(user) + Text(L"")));
    // A machine name of the longest kind passes its bound and is then looked for.
    const std::wstring machine(255, L'm');
    // The reply is 0x800706BA, server unavailable, and not an invalid argument, which proves that
    // the length check let the name through.
    EXPECT_EQ(Run(Request(4, machine)),
              Reply(0x800706BA, L"The VELTRANO VLT Database Server failed to contact " + machine + L"."));
}

// One scope command with an alias of eight million characters once made a state file that its
// own reader refused, so that every later command failed; twelve of seven-million-character
// passwords stayed in memory.
TEST_F(CmdHandlerTest, HugeAliasesAndPasswordsAreRefusedAndIndexingGoesOn) {
    ASSERT_EQ(Run(Request(1, L"", L"Cat", Under("Cat"))), Reply(0, L""));
    ASSERT_EQ(Run(Request(3, L"", L"Cat", L"/srv/docs", L"Docs", L"", L"")), Reply(0, L""));
    const std::string before = StateBytes(common_);
    EXPECT_EQ(Run(Request(3, L"", L"Cat", L"/srv/big", std::wstring(8'000'000, L'\u20ac'), L"", L"")),
              Reply(kInvalidArg, TooLong(L"scope alias", 4096)));
    // Encoded once and appended below to requests that lack their last text. The bytes sent are
    // those of a complete request, without encoding seven million characters on each round.
    const std::string password = Text(std::wstring(7'000'000, L's'));
    for (int i = 0; i < 12; ++i) {
        const std::wstring n = std::to_wstring(i);
        // Every round uses a fresh path and alias, so a request wrongly accepted would add a scope
        // of its own and change the state file.
        EXPECT_EQ(Run(Request(3, L"", L"Cat", L"/srv/p" + n, L"P" + n, L"reader") + password),
                  Reply(kInvalidArg, TooLong(L"logon password", 256)));
    }
    EXPECT_EQ(StateBytes(common_), before);
    // An ordinary request must still succeed after the refusals, and the listing that follows may
    // hold only Docs and Mail, none of the refused scopes.
    ASSERT_EQ(Run(Request(3, L"", L"Cat", L"/srv/mail", L"Mail", L"reader", L"An-0rdinary-Pw")), Reply(0, L""));
    EXPECT_EQ(Run(Request(6, L"", L"Cat")), Reply(0, L"",
                                                  Text(L"/srv/docs") + Text(L"Docs") + Text(L"") + Text(L"/srv/mail") +
                                                      Text(L"Mail") + Text(L"reader") + Text(L"")));
}

TEST_F(CmdHandlerTest, AnotherMachineCannotBeContacted) {
    // The top-level domain "invalid" is reserved and never resolves, so the outcome does not
    // depend on the network the test runs in.
    EXPECT_EQ(Run(Request(4, L"fileserver.invalid")),
              Reply(0x800706BA, L"The VELTRANO VLT Database Server failed to contact fileserver.invalid."));
}

// The machine of an empty machine text is the SQL Server's, without its instance or port.
TEST(CmdHandlerHost, TheSqlServersMachineIsAdministeredByDefault) {
    testsupport::TempRoot root;
    testsupport::RegisteredServers servers{{TESMIRA_INDEXING_SERVER}};
    // The server text is cut at a backslash, a slash or a comma, so the first three all come down
    // to SQLHOST, the name the message must show. A handler takes its server when it is built,
    // hence a new one for each text.
    for (const wchar_t* server : {L"SQLHOST\\INST1", L"SQLHOST/INST1", L"SQLHOST,1433", L"SQLHOST"}) {
        DbCmdHandler handler{CString(server)};
        EXPECT_EQ(wire::Run(handler, Request(4, L"")),
                  Reply(0x800706BA, L"The VELTRANO VLT Database Server failed to contact SQLHOST."))
            << platform::ToUtf8(server);
    }
    // After the same cut these name the local machine, as does an empty server text, so the
    // command succeeds.
    for (const wchar_t* server : {L"localhost\\INST1", L"127.0.0.1,3306", L""}) {
        DbCmdHandler handler{CString(server)};
        EXPECT_EQ(wire::Run(handler, Request(4, L"")), Reply(0, L"")) << platform::ToUtf8(server);
    }
}

TEST(CmdHandlerIndexing, AnIndexingServiceThatIsNotRegisteredIsNotInstalled) {
    testsupport::TempRoot root;
    // COM has to be initialised on this thread, or creating an object could fail with a different
    // code from the one expected. SUCCEEDED also accepts S_FALSE, returned when the thread was
    // already initialised; that result needs its CoUninitialize as well.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    DbCmdHandler handler{CString(L"localhost")};
    // No server is registered in this test, so creation fails with 0x80040154, class not
    // registered, and the reply puts that into words.
    EXPECT_EQ(wire::Run(handler, Request(4, L"")), Reply(0x80040154, L"Indexing Service is not installed."));
    // Listing answers success for a missing catalog, but not when the service itself is missing.
    EXPECT_EQ(wire::Run(handler, Request(6, L"", L"Cat")), Reply(0x80040154, L"Indexing Service is not installed."));
    CoUninitialize();
}

TEST(CmdHandlerNames, OriginServersCompareWithoutCase) {
    // The first argument carries no port, so these pairs are told apart by name alone: as1 and AS1
    // are the same server, AS1 and AS2 are not.
    EXPECT_FALSE(IsDifferentServer(L"as1", {L"AS1", 3030}));
    EXPECT_TRUE(IsDifferentServer(L"AS1", {L"AS2", 3030}));
}

}  // namespace
