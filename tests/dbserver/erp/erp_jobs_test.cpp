// The export and import jobs of one vault database against the run's MariaDB server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbserver/erp/erp_export.h"
#include "dbserver/erp/erp_import.h"
#include "dbserver/erp/process_exported_bom.h"
#include "dbserver/erp/reg_qword_updater.h"
#include "foundation/registry/product.h"
#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/clock.h"
#include "tests/dbserver/workers/host/fake_worker_host.h"
#include "tests/fixtures/sql/erp_fixture.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// A missing folder counts as empty, and names that start with a dot are left out. Sorting is
// needed because a directory is read in no fixed order.
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string()[0] != '.') names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The serial number in the registry: its type and value; REG_NONE when missing.
std::pair<DWORD, uint64_t> StoredSerial() {
    // Zeroed first because a REG_DWORD fills only four of the eight bytes.
    uint64_t value = 0;
    DWORD type = REG_NONE, size = sizeof value;
    if (SHGetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, MailSettingsNS::RegErpExportSerialNumber::kValueName,
                    &type, &value, &size) != ERROR_SUCCESS)
        return {REG_NONE, 0};
    return {type, value};
}

// A failed assertion leaves only this helper, not the test that called it.
void StoreSerial(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, MailSettingsNS::RegErpExportSerialNumber::kValueName,
                          type, data, size),
              ERROR_SUCCESS);
}

// The ERP folder roots as the administrator sets them.
void StoreRoots(const std::vector<std::wstring>& roots) {
    std::string data;
    for (const std::wstring& root : roots) data += platform::RegStringBytes(root);
    data.append(2, '\0');
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, L"ErpFolderRoots", REG_MULTI_SZ, data.data(),
                          static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
}

// Folders lie under the common application-data folder, the ERP root while no roots are set.
class ErpJobsTest : public testing::Test {
protected:
    ErpJobsTest() : erpRoot_(fs::path(root_.path()) / "ProgramData" / "erp"), folder_(erpRoot_ / "export") {
        fs::create_directories(folder_);
    }

    std::wstring W(const fs::path& path) const { return platform::FromUtf8(path.string()); }
    // Returns 0 when the row was queued. Tests vary the child item and the batch; the other
    // arguments are fixed sample values.
    int32_t Queue(const std::shared_ptr<SpErpMgrWrapper>& wrapper, const wchar_t* child, int32_t batch = 1) {
        return ProcessExportedBOM(wrapper, batch, L"PUMP-100", child, 2, 10, 1, 1, 4711);
    }
    // Loads the batches before processing them, since a job that has loaded nothing has nothing to
    // export. The vault name becomes the first part of the file name.
    void RunExport(ErpExport& job, erpfixture::ErpVault& erp, const wchar_t* vault = L"Sales") {
        job.mvLoadAndUpdate(erp.wrapper);
        job.mvProcess(erp.wrapper, vault);
    }

    testsupport::TempRoot root_;
    testsupport::FakeWorkerHost host_;
    erpfixture::ErpVault erp_;
    fs::path erpRoot_;
    fs::path folder_;
};

TEST_F(ErpJobsTest, QueuedOperationsGoOutInOneFileAndTheNextSerialIsStoredAsAQword) {
    erp_.AddBatch(1, L"Bills of materials", W(folder_));
    EXPECT_EQ(Queue(erp_.wrapper, L"HOUSING"), 0);
    EXPECT_EQ(Queue(erp_.wrapper, L"SCREW"), 0);
    // Neither refused call may leave a row behind; the query below finds just the two good ones.
    EXPECT_NE(Queue(erp_.wrapper, L"NUT", 9), 0) << "no batch 9";
    EXPECT_NE(Queue(nullptr, L"NUT"), 0);

    ErpExport job;
    RunExport(job, erp_);
    ASSERT_EQ(FilesIn(folder_), std::vector<std::string>{"Sales_1.xml"});
    std::ifstream in(folder_ / "Sales_1.xml");
    const std::string xml((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(xml.find("HOUSING"), std::string::npos);
    EXPECT_NE(xml.find("SCREW"), std::string::npos);
    // Both rows carry serial 1 and are marked exported, because one file took them together.
    EXPECT_EQ(erp_.Value(L"SELECT GROUP_CONCAT(Serial, ':', Exported) FROM ErpExportQueue"), L"1:1,1:1");
    EXPECT_EQ(StoredSerial(), std::make_pair(REG_QWORD, uint64_t{2}));

    // With nothing left in the queue, a run writes no file and uses up no serial.
    RunExport(job, erp_);
    EXPECT_EQ(FilesIn(folder_).size(), 1u);
    EXPECT_EQ(StoredSerial(), std::make_pair(REG_QWORD, uint64_t{2}));
    EXPECT_TRUE(host_.errors().empty());
}

TEST_F(ErpJobsTest, AnUnreadableSerialSkipsTheRunLeavesTheValueAndIsReportedOncePerStreak) {
    erp_.AddBatch(1, L"Bills of materials", W(folder_));
    ASSERT_EQ(Queue(erp_.wrapper, L"SCREW"), 0);
    const uint8_t text[4] = {0x37, 0, 0, 0};
    // A string type is not accepted as a serial. The run must neither replace the value nor export
    // the row, which stays queued for a later run.
    StoreSerial(REG_SZ, text, sizeof text);
    ErpExport job;
    RunExport(job, erp_);
    RunExport(job, erp_);
    EXPECT_TRUE(FilesIn(folder_).empty());
    EXPECT_EQ(erp_.Value(L"SELECT Exported FROM ErpExportQueue"), L"0");
    EXPECT_EQ(StoredSerial().first, REG_SZ);
    EXPECT_EQ(host_.CountErrors(L"Failed to read registry value \"ErpExportSerialNumber\""), 1);

    // A REG_DWORD is accepted: the waiting row goes out as number 7, and the next number, 8, is
    // stored as a REG_QWORD. This good run also ends the streak, so the next unreadable value is
    // reported again.
    const uint32_t seven = 7;
    StoreSerial(REG_DWORD, &seven, sizeof seven);
    RunExport(job, erp_);
    EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"Sales_7.xml"});
    EXPECT_EQ(StoredSerial(), std::make_pair(REG_QWORD, uint64_t{8}));
    StoreSerial(REG_SZ, text, sizeof text);
    RunExport(job, erp_);
    EXPECT_EQ(host_.CountErrors(L"Failed to read registry value \"ErpExportSerialNumber\""), 2);
}

TEST_F(ErpJobsTest, AFailingRunIsReportedOnceUntilARunSucceeds) {
    erp_.AddBatch(1, L"Bills of materials", W(folder_ / "missing"));
    ASSERT_EQ(Queue(erp_.wrapper, L"SCREW"), 0);
    ErpExport job;
    // The two spaces before the database name belong to the message.
    const std::wstring prefix = L"Failed to process export batches in database  \"" + erp_.vault.name() + L"\".\n";
    RunExport(job, erp_);
    RunExport(job, erp_);
    // Must stop the test on failure, because the next line reads the first error.
    ASSERT_EQ(host_.CountErrors(prefix), 1);
    EXPECT_NE(host_.errors()[0].find(L"Error description: Export batch 1"), std::wstring::npos);
    fs::create_directories(folder_ / "missing");
    // The row that failed twice is still queued, so this run writes it out once the folder exists.
    RunExport(job, erp_);
    EXPECT_EQ(FilesIn(folder_ / "missing").size(), 1u);
    // Taking the folder away again starts a second streak, which earns a second report.
    fs::remove_all(folder_ / "missing");
    ASSERT_EQ(Queue(erp_.wrapper, L"NUT"), 0);
    RunExport(job, erp_);
    EXPECT_EQ(host_.CountErrors(prefix), 2);

    ErpExport unloaded;
    unloaded.mvStopProcessing(true);  // no batches object yet: nothing to stop
    unloaded.mvProcess(erp_.wrapper, L"Sales");
    EXPECT_EQ(host_.errors().size(), 2u);
}

TEST_F(ErpJobsTest, AStaleRegistryValueNeverGivesASerialOutAgainInTheProcess) {
    erpfixture::ErpVault other(L"erp2");
    erp_.AddBatch(1, L"A", W(folder_));
    other.AddBatch(1, L"B", W(folder_));
    ASSERT_EQ(Queue(erp_.wrapper, L"SCREW"), 0);
    ASSERT_EQ(Queue(other.wrapper, L"NUT"), 0);
    // Two jobs for two databases share one process, and with it one registry value.
    ErpExport first, second;
    RunExport(first, erp_, L"A");
    // The registry holds the next number to give out, so the one just used is one less. If it now
    // reads 2, the first file was A_1; putting 1 back must still make the second file B_2.
    const uint64_t used = StoredSerial().second - 1;
    // As after a failed write: the registry still holds the number the first run started from.
    const uint64_t stale = used;
    StoreSerial(REG_QWORD, &stale, sizeof stale);
    RunExport(second, other, L"B");
    const std::vector<std::string> expected{"A_" + std::to_string(used) + ".xml",
                                            "B_" + std::to_string(used + 1) + ".xml"};
    EXPECT_EQ(FilesIn(folder_), expected);
}

TEST_F(ErpJobsTest, TheFirstLoadRemovesTheTemporaryFilesOfAKilledExportFromTheBatchFolders) {
    const fs::path outside = fs::path(root_.path()) / "outside";
    fs::create_directories(outside);
    erp_.AddBatch(1, L"Bills of materials", W(folder_));
    erp_.AddBatch(2, L"Off, outside the roots", W(outside), false);
    std::ofstream(outside / ".tmp-00000000000000ff") << "not ours to judge";
    ASSERT_EQ(Queue(erp_.wrapper, L"SCREW"), 0);
    {
        // The process dies as the export file is about to get its name.
        platform::SetAtomicWriteFaultForTesting([](platform::AtomicWriteStep step, const std::string&) {
            return step == platform::AtomicWriteStep::kRename ? platform::kSimulateCrash : 0;
        });
        ErpExport killed;
        RunExport(killed, erp_);
        platform::SetAtomicWriteFaultForTesting(nullptr);
    }
    size_t stray = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) stray += entry.path().filename().string()[0] == '.';
    ASSERT_EQ(stray, 1u);
    ErpExport restarted;
    restarted.mvLoadAndUpdate(erp_.wrapper);
    EXPECT_TRUE(fs::is_empty(folder_));
    EXPECT_TRUE(fs::exists(outside / ".tmp-00000000000000ff"));
    restarted.mvProcess(erp_.wrapper, L"Sales");
    EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"Sales_2.xml"});
}

class ErpImportJobTest : public ErpJobsTest {
protected:
    // Starts at 2^32 - 120000 milliseconds, two minutes before a 32-bit tick count wraps to 0.
    ErpImportJobTest() : clock_(0xFFFFFFFFull - 2 * 60000 + 1), scoped_(clock_) {}

    fs::path Folder(const char* name) {
        const fs::path dir = erpRoot_ / name;
        fs::create_directories(dir);
        return dir;
    }
    void Drop(const fs::path& dir, const std::string& item = "A") {
        std::ofstream(dir / ("in-" + std::to_string(++dropped_) + ".xml"))
            << "<ErpImport vault=\"Sales\"><Item number=\"" << item
            << "\"><Value name=\"Price\">1</Value></Item></ErpImport>";
    }
    size_t Done(const fs::path& dir) { return FilesIn(dir / "Done").size(); }
    void Pass(ErpImport& job) { job.mvProcess(erp_.wrapper, L"Sales"); }
    void Minutes(double minutes) { clock_.Advance(static_cast<uint64_t>(minutes * 60000)); }

    platform::FakeClock clock_;
    platform::ScopedClock scoped_;
    int dropped_ = 0;
};

TEST_F(ErpImportJobTest, ARuleRunsAtOnceThenEveryPeriodAcrossTheTickWrapAndFrequencyZeroNever) {
    const fs::path every5 = Folder("every5"), never = Folder("never");
    erp_.AddRule(1, L"Every five", 5, W(every5));
    erp_.AddRule(2, L"Never", 0, W(never));
    ErpImport job;
    job.mvLoadAndUpdate(erp_.wrapper);
    Drop(every5);
    Drop(never);
    Pass(job);
    EXPECT_EQ(Done(every5), 1u) << "a new rule is due at once";
    // The period is 300000 ms. After 299400 ms nothing is due; 600 ms later it is, and the two
    // files dropped meanwhile go together, from 1 to 3. The same happens at 4.5 and then 5
    // minutes, from 3 to 5.
    const struct {
        double minutes;
        size_t done;
    } steps[] = {{4.99, 1}, {0.01, 3}, {4.5, 3}, {0.5, 5}};  // files moved so far; the tick count wraps during the first step
    for (const auto& step : steps) {
        Drop(every5);
        Minutes(step.minutes);
        Pass(job);
        EXPECT_EQ(Done(every5), step.done) << "after " << step.minutes << " more minutes";
    }
    EXPECT_EQ(Done(never), 0u);
    EXPECT_TRUE(host_.errors().empty());
}

TEST_F(ErpImportJobTest, AReloadedRuleKeepsItsScheduleUnlessItsFolderChanged) {
    const fs::path a = Folder("a"), b = Folder("b");
    erp_.AddRule(1, L"Prices", 5, W(a));
    ErpImport job;
    job.mvLoadAndUpdate(erp_.wrapper);
    // Uses up the run that a new rule gets at once, with the folder still empty. The file dropped
    // next therefore has to wait for the period.
    Pass(job);
    Drop(a);
    job.mvLoadAndUpdate(erp_.wrapper);
    Minutes(1);
    Pass(job);
    EXPECT_EQ(Done(a), 0u) << "same folder: still waits for its period";
    erp_.vault.Execute(L"UPDATE ErpImportRules SET Folder = " + vaultfixture::Quoted(W(b)));
    Drop(b);
    job.mvLoadAndUpdate(erp_.wrapper);
    // The clock has not moved since the last pass, so only the changed folder can make the rule
    // due.
    Pass(job);
    EXPECT_EQ(Done(b), 1u) << "changed folder: due at once";
}

TEST_F(ErpImportJobTest, TwoRulesOnOneFolderImportItOnceUnderTheFirstRule) {
    const fs::path shared = Folder("shared");
    erp_.AddRule(2, L"Second", 1, W(shared));
    erp_.AddRule(1, L"First", 1, W(erpRoot_ / "." / "shared"));
    ErpImport job;
    job.mvLoadAndUpdate(erp_.wrapper);
    Drop(shared);
    Pass(job);
    EXPECT_EQ(Done(shared), 1u);
    EXPECT_EQ(erp_.Value(L"SELECT RuleId FROM ErpImportValues"), L"1");
    EXPECT_TRUE(host_.errors().empty());
}

TEST_F(ErpImportJobTest, FailuresAreReportedOncePerStreakWithTheirTexts) {
    const fs::path in = Folder("in");
    erp_.AddRule(1, L"Prices", 1, W(in));
    erp_.AddRule(2, L"Lost", 1, L"relative/folder");
    erp_.AddRule(3, L"Broken", -1, W(in));
    ErpImport job;
    const std::wstring db = erp_.vault.name();
    // Three different failures, each met twice: rule 1 finds a broken file, rule 2 has a relative
    // folder, rule 3 a negative frequency. The minute between the passes makes rule 1 due again.
    for (int pass = 0; pass < 2; ++pass) {
        std::ofstream(in / ("bad-" + std::to_string(pass) + ".xml")) << "<ErpImport vault=\"Sales\"><Item";
        job.mvLoadAndUpdate(erp_.wrapper);
        Pass(job);
        Minutes(1);
    }
    // Both broken files are moved aside, although only the first one was reported.
    EXPECT_EQ(FilesIn(in / "Error").size(), 2u);
    EXPECT_EQ(host_.CountErrors(L"Error(s) occurred when starting the data import for database \"" + db + L"\".\n"
                                L"Error: 0x1. Description: "),
              1);
    EXPECT_EQ(host_.CountErrors(L"Failed to translate path \"relative/folder\" into a local path for database \"" + db +
                                L"\".\nError: 0x80004005. Description: "),
              1);
    EXPECT_EQ(host_.CountErrors(L"Failed to initialize import rule \"Broken\" from database \"" + db +
                                L"\".\nError: 0x80070057. Description: "),
              1);
    // Rules out any further report besides the three checked above.
    EXPECT_EQ(host_.errors().size(), 3u);

    // A good pass of rule 1 ends its streak.
    Drop(in);
    // Due without another step of the clock, since the loop ended by advancing it one minute.
    Pass(job);
    std::ofstream(in / "bad-again.xml") << "not xml";
    Minutes(1);
    Pass(job);
    EXPECT_EQ(host_.CountErrors(L"Error(s) occurred when starting the data import"), 2);

    // Without the table both reloads fail, and the pair counts as one streak.
    erp_.vault.Execute(L"DROP TABLE ErpImportRules");
    job.mvLoadAndUpdate(erp_.wrapper);
    job.mvLoadAndUpdate(erp_.wrapper);
    EXPECT_EQ(host_.CountErrors(L"Failed to get import rules from database \"" + db + L"\".\nError: 0x8004"), 1);
    // Two of the table's three rows had become rules, and a failed reload does not throw them
    // away.
    EXPECT_EQ(job.moGetRules().size(), 2u) << "the rules read before stay";
}

TEST_F(ErpImportJobTest, FoldersOutsideTheErpRootsAreRefusedOncePerStreakAndLeftUntouched) {
    const fs::path inside = Folder("inside"), outside = Folder("outside");
    fs::create_directory_symlink(outside, inside / "escape");
    StoreRoots({W(inside), L"relative/root"});
    erp_.AddRule(1, L"Outside", 1, W(outside), L"*");
    erp_.AddRule(2, L"Through a link", 1, W(inside / "escape"));
    erp_.AddRule(3, L"Inside", 1, W(inside));
    erp_.AddBatch(1, L"Outside", W(outside));
    ASSERT_EQ(Queue(erp_.wrapper, L"SCREW"), 0);
    std::ofstream(outside / "shadow") << "secret";
    Drop(outside);
    Drop(inside);
    ErpImport import;
    ErpExport exportJob;
    import.mvLoadAndUpdate(erp_.wrapper);
    for (int pass = 0; pass < 2; ++pass) {
        Pass(import);
        RunExport(exportJob, erp_);
        Minutes(1);
    }
    EXPECT_EQ(FilesIn(outside), (std::vector<std::string>{"in-1.xml", "shadow"})) << "nothing moved or made there";
    EXPECT_EQ(Done(inside), 1u);
    EXPECT_EQ(erp_.Value(L"SELECT COUNT(*) FROM ErpExportFiles"), L"0") << "no serial taken for the batch";
    const std::wstring db = erp_.vault.name();
    for (const fs::path& folder : {outside, inside / "escape"}) {
        EXPECT_EQ(host_.CountErrors(L"Failed to translate path \"" + W(folder) + L"\" into a local path for database \"" +
                                    db + L"\"."),
                  1);
    }
    EXPECT_EQ(host_.CountErrors(L"Failed to process export batches in database  \"" + db + L"\"."), 1);
    EXPECT_EQ(host_.errors().size(), 3u);

    // The roots the administrator sets replace the default; an empty list refuses everything.
    StoreRoots({W(erpRoot_) + L"/n\u00f6t-there", W(outside)});
    Pass(import);
    RunExport(exportJob, erp_);
    EXPECT_EQ(FilesIn(outside), (std::vector<std::string>{"Done", "Error", "Sales_1.xml"}));
    StoreRoots({});
    Drop(inside);
    Minutes(1);
    Pass(import);
    EXPECT_EQ(Done(inside), 1u);
}

}  // namespace
