/*
 * Checks the quoting of a USE statement, then the life of a manager from creation through its
 * vault list to its last release. The manager tests install a counting module lock, so a
 * connection left open shows up as a count above zero. Vault lists come back as records that the
 * caller must free, which the fixture does while copying them into plain strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/odbc/db_errors.h"
#include "foundation/odbc/module_lock.h"
#include "suite/querant/sp_mgr.h"
#include "suite/querant/stmt_use_db.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/temp_root.h"

namespace {

using vaultfixture::MasterDatabase;
using vaultfixture::VaultDatabase;

// Only the closing bracket is doubled: two of them become four, and the final delimiter makes
// five. Opening brackets, backticks and semicolons pass through unchanged.
TEST(StmtUseDb, NamesTheDatabaseInBracketsWithClosingBracketsDoubled) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"Sales", L"USE [Sales]"},
        {L"a]b", L"USE [a]]b]"},
        {L"]]", L"USE []]]]]"},
        {L"odd ]`vault [x", L"USE [odd ]]`vault [x]"},
        {L"x]; DROP DATABASE y; --", L"USE [x]]; DROP DATABASE y; --]"},
    };
    for (const auto& [name, text] : cases) EXPECT_EQ(SqlToolsNS::UseDbText(name), text);
}

// Counts the live database objects.
struct CountingModule final : IModuleLock {
    LONG Lock() override { return ++count; }
    LONG Unlock() override { return --count; }
    LONG count = 0;
};

class QuerantTest : public testing::Test {
protected:
    void SetUp() override {
        vaultfixture::UseMariaDbDialect();
        SetModuleLock(&module_);
    }
    // The module is a member of the fixture, so the global pointer is cleared before it dies.
    // Tests release their managers before this point.
    void TearDown() override { SetModuleLock(nullptr); }

    static SpConnectInfo Login(std::wstring password = testsupport::MariaDbServer::Get().password(),
                               std::wstring database = L"") {
        const auto& server = testsupport::MariaDbServer::Get();
        return {server.server(), std::move(database), server.user(), std::move(password), L"", L"", -1};
    }

    struct Vault {
        std::wstring vault, database;
    };
    // Empties the list and takes over its records: both names are copied into strings before the
    // record that holds them is freed.
    static std::vector<Vault> Take(Lst<FileVaultInfo*>& list) {
        std::vector<Vault> out;
        while (!list.IsEmpty()) {
            FileVaultInfo* record = list.RemoveHead();
            out.push_back({record->vaultName, record->databaseName});
            CoTaskMemFree(record);
        }
        return out;
    }

    testsupport::TempRoot root_;
    CountingModule module_;
};

TEST_F(QuerantTest, MasterDatabaseListsEveryVaultInOrderWhateverDatabaseIsCurrent) {
    MasterDatabase master;
    VaultDatabase awkward(vaultfixture::kAwkwardStem);
    master.AddVault(L"Sales", L"Sales vault");
    master.AddVault(awkward.name(), L"Odd [vault]");
    // Differs from the first vault's database in case alone; both must be listed.
    master.AddVault(L"sales", L"Lower-case twin");

    SpMgr* manager = SpMgr::Create();
    ASSERT_NE(manager, nullptr);
    // The manager's connection starts in a vault database: the master list must still come
    // from the master database.
    ASSERT_EQ(manager->mhCreate(kSpDbSqlServer, Login(testsupport::MariaDbServer::Get().password(), awkward.name())),
              S_OK);
    // The cast is right only for the kMasterDb id. The tests do not release the pointer and use it
    // only while the manager lives.
    auto* masterDb = static_cast<SpMasterDb*>(manager->mpoGetProcedure(SpMgr::kMasterDb));
    ASSERT_NE(masterDb, nullptr);
    EXPECT_NE(manager->mpoGetProcedure(SpMgr::kCardLists), nullptr);
    EXPECT_NE(manager->mpoGetProcedure(SpMgr::kErpMgr), nullptr);

    Lst<FileVaultInfo*> list;
    ASSERT_EQ(masterDb->mhGetVaults(list, L"Sales"), S_OK);
    const auto vaults = Take(list);
    ASSERT_EQ(vaults.size(), 3u);
    EXPECT_EQ(vaults[0].vault, L"Sales vault");
    EXPECT_EQ(vaults[0].database, L"Sales");
    EXPECT_EQ(vaults[1].vault, L"Odd [vault]");
    EXPECT_EQ(vaults[1].database, awkward.name());
    EXPECT_EQ(vaults[2].database, L"sales");

    EXPECT_GT(module_.count, 0);
    // Create hands out one reference, so this second one gives 2 and the two releases count down
    // to 0.
    EXPECT_EQ(manager->AddRef(), 2);
    EXPECT_EQ(manager->Release(), 1);
    EXPECT_EQ(manager->Release(), 0);
    EXPECT_EQ(module_.count, 0) << "the last release closes the manager's connection";
}

TEST_F(QuerantTest, AFailedCreationLeavesNoConnectionAndNoProcedures) {
    SpMgr* manager = SpMgr::Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->mhCreate(kSpDbSqlServer, Login(L"not the password")), E_DB_LOGIN_FAILED);
    EXPECT_EQ(manager->mpoGetProcedure(SpMgr::kMasterDb), nullptr);
    // The login is valid here, so the refusal comes from the kind argument 2.
    EXPECT_EQ(manager->mhCreate(2, Login()), E_INVALIDARG);
    // Checked before Release, so the failed calls themselves must have left no connection open.
    EXPECT_EQ(module_.count, 0);
    manager->Release();
}

TEST_F(QuerantTest, AFailedVaultListLeavesTheListAsItWas) {
    SpMgr* manager = SpMgr::Create();
    ASSERT_EQ(manager->mhCreate(kSpDbSqlServer, Login()), S_OK);
    auto* masterDb = static_cast<SpMasterDb*>(manager->mpoGetProcedure(SpMgr::kMasterDb));
    Lst<FileVaultInfo*> list;
    {
        // No master database on the server while this object does not exist.
        MasterDatabase master;
        master.AddVault(L"Kept");
        // Puts one record in the list. The failing call after the table is dropped must neither
        // clear it nor add to it, so exactly one is left.
        ASSERT_EQ(masterDb->mhGetVaults(list, L"Kept"), S_OK);
        master.Execute(L"DROP TABLE TesmiraMasterDb.FileVaults");
        EXPECT_EQ(masterDb->mhGetVaults(list, L"Kept"), E_DB_ACCESS);
    }
    // The records outlive the master database, which is gone by now, and still have to be freed.
    const auto vaults = Take(list);
    ASSERT_EQ(vaults.size(), 1u);
    EXPECT_EQ(vaults[0].database, L"Kept");
    manager->Release();
}

}  // namespace
