// The worker base against the run's MariaDB server: its cache of stored-procedure managers
// and its vault-name cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/workers/sp_mgr_cache.h"
#include "dbserver/workers/thread_obj_base.h"
#include "tests/dbserver/workers/host/fake_worker_host.h"
#include "tests/fixtures/sql/scratch_login.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/temp_root.h"

namespace {

using testsupport::FakeWorkerHost;
using testsupport::MariaDbServer;

// A worker whose thread never runs: the test calls the base's lookups itself.
class IdleWorker final : public ThreadObjBase {
public:
    // No thread starts, so the fixture creates the events itself and the lookups run on the test
    // thread.
    HANDLE mpoStart() override { return nullptr; }
    using ThreadObjBase::mbCreateEvents;
    using ThreadObjBase::mbGetSp;
    using ThreadObjBase::mbGetVaultName;
    using ThreadObjBase::mroJobInfo;
    using ThreadObjBase::mvForgetSpMgr;

protected:
    void mvOnSettingsEvent() override {}
    void mvOnStop() override {}
    void mvOnTimer() override {}
    void mvOnRestartEvent() override {}
};

DbConnectionInfo ServiceLogin() {
    const auto& server = MariaDbServer::Get();
    return DbConnectionInfo(server.server(), L"", server.user(), server.password());
}

class WorkerManagersTest : public testing::Test {
protected:
    void SetUp() override {
        vaultfixture::UseMariaDbDialect();
        worker_->mvAddRef();
        ASSERT_TRUE(worker_->mbCreateEvents());
    }
    void TearDown() override { worker_->mvRelease(); }

    // The result of mbGetSp is dropped on purpose: a failed lookup shows as null. `info` is passed
    // by reference, so failures are counted in the caller's own record.
    SpMasterDb* MasterOf(DbConnectionInfo& info) {
        SpMasterDb* master = nullptr;
        worker_->mbGetSp(info, SpMgr::kMasterDb, &master);
        return master;
    }

    testsupport::TempRoot root_;
    FakeWorkerHost host_;
    IdleWorker* worker_ = new IdleWorker;
};

// The database is left out of the key, so logins that differ only there share one manager, as
// "Host,1" with "a" and "HOST,1" with "b" do.
TEST(DbConnectionKey, ServerComparesWithoutCaseUserAndPasswordExactlyDatabaseNotAtAll) {
    const DbConnectionInfo base(L"Host,1", L"a", L"user", L"pw");
    struct Case {
        DbConnectionInfo other;
        bool same;
    };
    const Case cases[] = {
        {{L"HOST,1", L"b", L"user", L"pw"}, true},
        {{L"host,1", L"", L"user", L"pw"}, true},
        {{L"Host,2", L"a", L"user", L"pw"}, false},
        {{L"Host,1", L"a", L"User", L"pw"}, false},
        {{L"Host,1", L"a", L"user", L"PW"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameConnectionKey(base, c.other), c.same) << c.other.server << L" " << c.other.user;
}

// Create gives the test one reference and mvAdd takes another for the cache; mpoFind adds none.
// Replacing `first` brings it from 2 to 1, so the test's Release returns 0. `second` stands at 2,
// which is why AddRef returns 3, and mvForget later leaves only the test's reference.
TEST(SpMgrCacheTest, KeepsOneReferenceOnEachManagerAndReplacesByKey) {
    SpMgrCache cache;
    SpMgr* first = SpMgr::Create();
    SpMgr* second = SpMgr::Create();
    cache.mvAdd({L"Server", L"", L"u", L"p"}, first);
    EXPECT_EQ(cache.mpoFind({L"SERVER", L"other", L"u", L"p"}), first);
    cache.mvAdd({L"server", L"", L"u", L"p"}, second);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.mpoFind({L"Server", L"", L"u", L"p"}), second);
    EXPECT_EQ(first->Release(), 0) << "the replaced manager's cache reference was given back";
    EXPECT_EQ(second->AddRef(), 3);
    second->Release();
    cache.mvForget({L"SERVER", L"", L"u", L"p"});
    EXPECT_EQ(cache.mpoFind({L"Server", L"", L"u", L"p"}), nullptr);
    EXPECT_EQ(second->Release(), 0);
}

TEST_F(WorkerManagersTest, EachLoginToAServerGetsOneManagerOfItsOwn) {
    // Declared before the login that is made through it, so it is also destroyed after it.
    testsupport::ScratchDatabase admin;
    vaultfixture::ScratchLogin other(admin, {});
    DbConnectionInfo service = ServiceLogin();
    // A separate record with equal values: the manager is found by the key's contents, not by the
    // object.
    DbConnectionInfo again = ServiceLogin();
    DbConnectionInfo otherLogin(service.server, L"", other.user(), other.password());

    SpMasterDb* first = MasterOf(service);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(MasterOf(again), first);
    SpMasterDb* second = MasterOf(otherLogin);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);

    // Starts as a non-null value, so the null afterwards proves that a refused lookup clears the
    // output.
    SpMasterDb* out = reinterpret_cast<SpMasterDb*>(1);
    EXPECT_FALSE(worker_->mbGetSp(service, 99, &out));
    EXPECT_EQ(out, nullptr);
    // The type has to be spelled out, since it cannot be deduced from nullptr.
    EXPECT_FALSE(worker_->mbGetSp<SpMasterDb>(service, SpMgr::kMasterDb, nullptr));
}

TEST_F(WorkerManagersTest, UnreachableServerIsReportedOncePerHandOverWithoutItsPassword) {
    const DbConnectionInfo down(L"127.0.0.1,1", L"", L"someone", L"do-not-show");
    worker_->mbSetFirstJob(down, {L"db"});
    // Passes the worker's own job record, because that is where failedConnects is counted. Three
    // failures give one report.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(MasterOf(worker_->mroJobInfo()), nullptr);
    EXPECT_EQ(worker_->mroJobInfo().failedConnects, 3);
    // The same login is handed over again, yet this starts a new streak: two more failures add one
    // report, which makes two in all.
    worker_->mbSetNextJob(down, {L"db"});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(MasterOf(worker_->mroJobInfo()), nullptr);
    const auto errors = host_.errors();
    ASSERT_EQ(errors.size(), 2u);
    for (const std::wstring& error : errors) {
        // A search from the end limited to position 0 can match only at the start, so this is a
        // prefix test.
        EXPECT_EQ(error.rfind(L"Failed to connect to '127.0.0.1,1'.\nError:", 0), 0u) << error;
        EXPECT_EQ(error.find(L"do-not-show"), std::wstring::npos);
    }

    // A success clears the streak.
    worker_->mbSetNextJob(ServiceLogin(), {L"db"});
    EXPECT_NE(MasterOf(worker_->mroJobInfo()), nullptr);
    EXPECT_EQ(worker_->mroJobInfo().failedConnects, 0);
}

// The names are matched with case, and only databases that were handed over are looked up. The
// master list is read once and kept until the next hand-over, including the names it did not hold.
TEST_F(WorkerManagersTest, VaultNamesComeFromTheMasterListOncePerHandOver) {
    vaultfixture::MasterDatabase master;
    master.AddVault(L"Sales", L"Sales vault");
    master.AddVault(L"Sales", L"Second record");
    master.AddVault(L"hr", L"People");
    master.AddVault(L"Other", L"Not handed over");

    // The old text must be cleared when the lookup fails.
    std::wstring vault = L"stale";
    EXPECT_FALSE(worker_->mbGetVaultName(L"Sales", &vault)) << "no names handed over yet";
    EXPECT_TRUE(vault.empty());

    worker_->mbSetFirstJob(ServiceLogin(), {L"Sales", L"HR", L"Late"});
    EXPECT_FALSE(worker_->mbGetVaultName(L"Sales", nullptr));
    struct Case {
        const wchar_t* database;
        bool found;
        const wchar_t* vault;
    };
    const Case cases[] = {
        {L"Sales", true, L"Sales vault"},  // the first of two records stays
        {L"HR", false, L""},               // the master's "hr" is another database
        {L"hr", false, L""},               // not handed over
        {L"Other", false, L""},
    };
    // `vault` is reused, so after "Sales vault" is found each miss has to empty it again.
    for (const Case& c : cases) {
        EXPECT_EQ(worker_->mbGetVaultName(c.database, &vault), c.found) << c.database;
        EXPECT_EQ(vault, c.vault) << c.database;
    }

    // The list is read again only after the next hand-over.
    master.AddVault(L"Late", L"Late vault");
    // "Late" was handed over, but the list was read before its record was added, so it stays
    // unknown.
    EXPECT_FALSE(worker_->mbGetVaultName(L"Late", &vault));
    // The names are the same as before; the hand-over itself is what makes the worker read the
    // list again.
    worker_->mbSetNextJob(ServiceLogin(), {L"Sales", L"HR", L"Late"});
    EXPECT_TRUE(worker_->mbGetVaultName(L"Late", &vault));
    EXPECT_EQ(vault, L"Late vault");
}

}  // namespace
