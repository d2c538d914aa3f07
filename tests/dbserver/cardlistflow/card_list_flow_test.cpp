// TesmiraDbServer as a plain process, cycling every second, keeps the card list of a vault
// filled from a second database under the list's own login, and refreshes it when another
// process creates the list's registry trigger with reg.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/fixtures/sql/card_list_fixture.h"
#include "tests/fixtures/sql/scratch_login.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using Values = std::vector<std::wstring>;

const std::string kProgram = TESMIRA_DBSERVER_EXE;
const std::string kReg = TESMIRA_REG_TOOL;
constexpr wchar_t kSecretName[] = L"TesmiraSqlLogin";
constexpr wchar_t kTriggerKey[] = L"HKEY_LOCAL_MACHINE\\Software\\CardListFlow";

std::string ReadFile(const std::string& path) { return testsupport::ReadWholeTextFile(path); }

// The program with its standard output and error appended to a file.
testsupport::ChildProcess StartService(const std::string& output, const char* argument = nullptr) {
    // Both runs of the program append to the same file, so a failure message that prints it holds
    // the registration's output as well as the service's.
    return testsupport::ChildProcess::Appending(kProgram, output, argument);
}

// Two lists read the same source table, one refreshed by itself and one only on request, so the
// test can tell a normal pass from a triggered one.
TEST(CardListFlowTest, ListIsFilledFromItsSourceAndRefreshedByATriggerSetWithReg) {
    // Declared first and so destroyed last, after the service process and the databases that are
    // set up below it.
    testsupport::TempRoot root;
    const auto& server = testsupport::MariaDbServer::Get();
    vaultfixture::ConfigureServiceLogin(kSecretName, 1);

    vaultfixture::MasterDatabase master;
    vaultfixture::VaultDatabase vault(L"cards");
    vaultfixture::AddCardListTables(vault.db());
    testsupport::ScratchDatabase source(L"products");
    source.Execute(L"CREATE TABLE Products (Name VARCHAR(100) NOT NULL, Seq INT NOT NULL)");
    // The rows go in with Seq 2, 1, 3, so Bolt, Washer, Nut can only come from the query's ORDER
    // BY and not from the order of insertion.
    source.Execute(L"INSERT INTO Products VALUES ('Washer', 2), ('Bolt', 1), ('Nut', 3)");
    // The list rows carry this login's name and password, separate from the login configured for
    // the service itself.
    vaultfixture::ScratchLogin reader(source, {source.name()});
    master.AddVault(vault.name());

    vaultfixture::CardListRow list;
    list.id = 7;
    list.name = L"Products";
    list.query = L"SELECT Name FROM Products ORDER BY Seq";
    list.server = server.server();
    list.database = source.name();
    list.user = reader.user();
    list.password = reader.password();
    vaultfixture::InsertCardList(vault.db(), list);
    // The copy differs only in id, name, refresh type and registry key, so a difference in
    // behaviour between lists 7 and 8 comes from those fields.
    vaultfixture::CardListRow onRequest = list;
    onRequest.id = 8;
    onRequest.name = L"Products on request";
    onRequest.refreshType = 1;
    // The trigger text is the key path plus the value name, and must match the key and the /v
    // Refresh given to reg below.
    onRequest.registryKey = std::wstring(kTriggerKey) + L"\\Refresh";
    vaultfixture::InsertCardList(vault.db(), onRequest);

    const std::string output = root.path() + "/service.out";
    {
        // Registration has to end with exit code 0 before the service proper is started.
        testsupport::ChildProcess registration = StartService(output, "-RegServer");
        ASSERT_EQ(registration.Wait(), 0) << ReadFile(output);
    }
    testsupport::ChildProcess service = StartService(output);
    // The wait also ends when the service exits. A crash then shows up at once in the comparison
    // below, as an empty list, instead of after the full 60 seconds.
    ASSERT_TRUE(Eventually([&] { return !vaultfixture::CardListValues(vault.db(), 7).empty() || !service.Running(); },
                           60s, 100ms))
        << ReadFile(output);
    EXPECT_EQ(vaultfixture::CardListValues(vault.db(), 7), (Values{L"Bolt", L"Washer", L"Nut"}));
    EXPECT_TRUE(vaultfixture::CardListValues(vault.db(), 8).empty()) << "refreshed only on request";

    // The next pass comes with the minute's tick; the trigger asks for the second list in it.
    source.Execute(L"INSERT INTO Products VALUES ('Screw', 0)");
    const std::string key = platform::ToUtf8(kTriggerKey);
    // The single quotes keep the shell from eating the backslashes of the key, and /f keeps reg
    // from asking before it overwrites a value.
    ASSERT_EQ(std::system(("'" + kReg + "' add '" + key + "' /v Refresh /t REG_SZ /d now /f >/dev/null").c_str()), 0);
    // 150 seconds leave room for two of the minute's ticks, so a trigger set just after one tick
    // is still seen.
    ASSERT_TRUE(Eventually([&] { return !vaultfixture::CardListValues(vault.db(), 8).empty() || !service.Running(); },
                           150s, 100ms))
        << ReadFile(output);
    // Screw has Seq 0 and was inserted after the first pass, so finding it in front proves that
    // the query ran again for this list.
    EXPECT_EQ(vaultfixture::CardListValues(vault.db(), 8), (Values{L"Screw", L"Bolt", L"Washer", L"Nut"}));
    // reg query exits with a non-zero code when the value is not found.
    EXPECT_NE(std::system(("'" + kReg + "' query '" + key + "' /v Refresh >/dev/null 2>&1").c_str()), 0)
        << "the trigger was deleted";

    // The output is read after the process has ended, so messages written during shutdown are
    // searched too.
    EXPECT_EQ(service.Stop(SIGTERM), 0) << ReadFile(output);
    const std::string text = ReadFile(output);
    EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
    // Neither the list's password nor the database server's own may reach the service's output.
    EXPECT_EQ(text.find(platform::ToUtf8(reader.password())), std::string::npos);
    EXPECT_EQ(text.find(platform::ToUtf8(server.password())), std::string::npos);
}

}  // namespace
