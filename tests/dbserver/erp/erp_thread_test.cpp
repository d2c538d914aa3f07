// The ERP export/import thread against the run's MariaDB server, with the worker host faked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "dbserver/erp/erp_export_import_thread.h"
#include "platform/core/utf16.h"
#include "platform/sync/handle.h"
#include "platform/sync/wait.h"
#include "tests/dbserver/workers/host/fake_worker_host.h"
#include "tests/fixtures/sql/erp_fixture.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// The using-declaration makes mbCreateEvents public, so a test can prepare the thread without
// starting it and then run mvUpdateSettings and mvProcessErps itself, one pass at a time, with no
// timing involved.
class TestableErpThread final : public ErpExportImportThread {
public:
    using ErpExportImportThread::mbCreateEvents;
};

DbConnectionInfo ServiceLogin() {
    const auto& server = testsupport::MariaDbServer::Get();
    return DbConnectionInfo(server.server(), L"", server.user(), server.password());
}

// Polls for at most 600 × 50 ms, about 30 seconds. The result comes from one more call after the
// loop, so done must be repeatable, and a condition that turns true during the last sleep still
// counts.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

class ErpThreadTest : public testing::Test {
protected:
    // Under the common application-data folder, the ERP root while no roots are set.
    ErpThreadTest()
        : out_(fs::path(root_.path()) / "ProgramData" / "out"), in_(fs::path(root_.path()) / "ProgramData" / "in") {
        fs::create_directories(out_);
        fs::create_directories(in_);
        erp_.AddBatch(1, L"Bills", W(out_));
        erp_.AddRule(1, L"Prices", 1, W(in_));
        erp_.vault.Execute(L"INSERT INTO ErpExportQueue (BatchId, Kind, ParentItem, ChildItem, Quantity, Position, "
                           L"Level, DocumentId) VALUES (1, 1, 'PUMP', 'SCREW', 6, 20, 1, 4711)");
        std::ofstream(in_ / "prices.xml")
            << "<ErpImport vault=\"Sales\"><Item number=\"SCREW\"><Value name=\"Price\">0.12</Value></Item></ErpImport>";
        master_.AddVault(erp_.vault.name(), L"Sales");
        thread_->mvAddRef();
    }
    ~ErpThreadTest() override { thread_->mvRelease(); }

    static std::wstring W(const fs::path& path) { return platform::FromUtf8(path.string()); }
    bool Exported() const { return fs::exists(out_ / "Sales_1.xml"); }
    bool Imported() const { return fs::exists(in_ / "Done" / "prices.xml"); }

    testsupport::TempRoot root_;
    testsupport::FakeWorkerHost host_;
    vaultfixture::MasterDatabase master_;
    erpfixture::ErpVault erp_;
    fs::path out_, in_;
    // Declared last, so the fake host and both databases exist before the thread object does; the
    // release in the destructor's body runs before they are destroyed.
    TestableErpThread* thread_ = new TestableErpThread;
};

TEST_F(ErpThreadTest, TheThreadExportsAndImportsAfterTheFirstHandOverAndEndsOnTheStopEvent) {
    HANDLE handle = thread_->mpoStart();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(thread_->mbSetFirstJob(ServiceLogin(), {erp_.vault.name()}));
    EXPECT_TRUE(WaitFor([&] { return Exported() && Imported(); }));
    // Read without further waiting, so the value must be in the database by the time the file
    // shows up in Done.
    EXPECT_EQ(erp_.Value(L"SELECT Value FROM ErpImportValues WHERE ItemNumber = 'SCREW'"), L"0.12");
    host_.SignalStop();
    EXPECT_EQ(WaitForSingleObject(handle, 30000), WAIT_OBJECT_0);
    CloseHandle(handle);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(host_.errors().empty()) << platform::ToUtf8(host_.errors().front());
}

TEST_F(ErpThreadTest, ADatabaseWithoutAVaultIsLeftAloneAndReportedOnceForTheThreadsLife) {
    // This database has a batch and a queued row of its own but is not added to master_, so a
    // skipped export can only come from the missing vault.
    erpfixture::ErpVault stray(L"stray");
    stray.AddBatch(1, L"Bills", W(out_));
    stray.vault.Execute(L"INSERT INTO ErpExportQueue (BatchId, Kind, ParentItem, ChildItem, Quantity, Position, "
                        L"Level, DocumentId) VALUES (1, 1, 'X', 'Y', 1, 1, 1, 1)");
    ASSERT_TRUE(thread_->mbCreateEvents());
    const std::vector<std::wstring> names{stray.vault.name(), L"", erp_.vault.name()};
    ASSERT_TRUE(thread_->mbSetFirstJob(ServiceLogin(), names));
    thread_->mvUpdateSettings();
    EXPECT_EQ(thread_->moGetDbMap().size(), 2u) << "the empty name is skipped";
    thread_->mvProcessErps();
    thread_->mvProcessErps();
    EXPECT_TRUE(Exported());
    EXPECT_TRUE(Imported());
    EXPECT_EQ(stray.Value(L"SELECT Exported FROM ErpExportQueue"), L"0");
    const std::wstring noVault = L"Failed to find a matching vault for database \"" + stray.vault.name() +
                                 L"\" in function ErpExportImportThread::mvProcessErps.";
    EXPECT_EQ(host_.CountErrors(noVault), 1);

    // Dropped at a hand-over, the database loses its jobs; back again, it gets new ones.
    const auto firstExport = thread_->moGetDbMap().at(erp_.vault.name()).first;
    // The new list names only the stray database, so the map shrinks from two entries to one.
    ASSERT_TRUE(thread_->mbSetNextJob(ServiceLogin(), {stray.vault.name()}));
    thread_->mvUpdateSettings();
    thread_->mvProcessErps();
    EXPECT_EQ(thread_->moGetDbMap().size(), 1u);
    ASSERT_TRUE(thread_->mbSetNextJob(ServiceLogin(), names));
    thread_->mvUpdateSettings();
    EXPECT_NE(thread_->moGetDbMap().at(erp_.vault.name()).first, firstExport);
    thread_->mvProcessErps();
    // Four passes and three hand-overs have seen the stray database by now, so the memory of
    // having reported it outlives a change of settings.
    EXPECT_EQ(host_.CountErrors(noVault), 1);
    EXPECT_EQ(host_.errors().size(), 1u);
}

TEST_F(ErpThreadTest, AManagerWhoseLinkWasLostIsReplacedAtTheNextPass) {
    ASSERT_TRUE(thread_->mbCreateEvents());
    ASSERT_TRUE(thread_->mbSetFirstJob(ServiceLogin(), {erp_.vault.name()}));
    thread_->mvUpdateSettings();
    thread_->mvProcessErps();
    ASSERT_TRUE(Exported());
    // The server drops every other connection in the vault, the manager's among them.
    const std::wstring ids = erp_.Value(L"SELECT GROUP_CONCAT(ID) FROM information_schema.PROCESSLIST WHERE DB = " +
                                        vaultfixture::Quoted(erp_.vault.name()) + L" AND ID <> CONNECTION_ID()");
    ASSERT_FALSE(ids.empty());
    std::wstringstream list(ids);
    // A list such as "12,15" becomes two KILL statements. The query left out CONNECTION_ID(), so
    // the connection that sends them survives and can still insert the next row.
    for (std::wstring id; std::getline(list, id, L',');) erp_.vault.Execute(L"KILL CONNECTION " + id);
    erp_.vault.Execute(L"INSERT INTO ErpExportQueue (BatchId, Kind, ParentItem, ChildItem, Quantity, Position, "
                       L"Level, DocumentId) VALUES (1, 1, 'PUMP', 'NUT', 1, 30, 1, 4711)");
    // No mvUpdateSettings comes before this pass: it has to notice the dead link, replace the
    // manager and export the new row by itself.
    thread_->mvProcessErps();
    EXPECT_TRUE(fs::exists(out_ / "Sales_2.xml"));
    EXPECT_TRUE(host_.errors().empty()) << platform::ToUtf8(host_.errors().front());
}

TEST_F(ErpThreadTest, WithoutItsProceduresThePassesChangeNothingAndANewManagerServesTheKeptJobs) {
    ASSERT_TRUE(thread_->mbCreateEvents());
    ASSERT_TRUE(thread_->mbSetFirstJob(ServiceLogin(), {erp_.vault.name()}));
    thread_->mvUpdateSettings();
    ASSERT_EQ(thread_->moGetDbMap().size(), 1u);
    DbConnectionInfo wrong = ServiceLogin();
    wrong.password += L"x";
    // The list is empty as well as the login wrong. Had this hand-over been applied, the map would
    // be empty; its one entry shows that a failed connection leaves the jobs alone.
    ASSERT_TRUE(thread_->mbSetNextJob(wrong, {}));
    thread_->mvUpdateSettings();
    thread_->mvProcessErps();
    EXPECT_EQ(thread_->moGetDbMap().size(), 1u) << "the map keeps its content";
    EXPECT_FALSE(Exported());
    ASSERT_EQ(host_.errors().size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test; the next check
    // keeps the password out of the logged text.
    EXPECT_EQ(host_.errors()[0].rfind(L"Failed to connect to '", 0), 0u);
    EXPECT_EQ(host_.errors()[0].find(wrong.password), std::wstring::npos);

    // The right login again: a new manager, and the jobs kept from before work through it.
    ASSERT_TRUE(thread_->mbSetNextJob(ServiceLogin(), {erp_.vault.name()}));
    thread_->mvUpdateSettings();
    thread_->mvProcessErps();
    EXPECT_TRUE(Exported());
    EXPECT_TRUE(Imported());
}

}  // namespace
