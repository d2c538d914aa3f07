// The export through the whole service: TesmiraDbServer runs as a plain process, cycling
// every second, against a master database and one vault of the run's MariaDB server, and is
// killed at random moments while it exports; serial numbers must never be given twice, nor an
// operation go out in two files.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/utf16.h"
#include "tests/fixtures/sql/erp_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kSecretName[] = L"TesmiraSqlLogin";

std::string ReadFile(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// The service as a plain process, its output appended to a file.
testsupport::ChildProcess StartService(const std::string& output, const char* argument = nullptr) {
    return testsupport::ChildProcess::Appending(TESMIRA_DBSERVER_EXE, output, argument);
}

class ErpKillTest : public testing::Test {
protected:
    // Under the common application-data folder, the ERP root while no roots are set.
    ErpKillTest() : out_(fs::path(root_.path()) / "ProgramData" / "out") {
        fs::create_directories(out_);
        vaultfixture::ConfigureServiceLogin(kSecretName, 1);
        master_.AddVault(erp_.vault.name(), L"Sales");
        output_ = root_.path() + "/service.out";
        testsupport::ChildProcess registration = StartService(output_, "-RegServer");
        EXPECT_EQ(registration.Wait(), 0) << ReadFile(output_);
    }

    void QueueRows(int perBatch) {
        std::wstring sql = L"INSERT INTO ErpExportQueue (BatchId, Kind, ParentItem, ChildItem, Quantity, Position, "
                           L"Level, DocumentId) VALUES ";
        for (int batch = 1; batch <= kBatches; ++batch)
            for (int i = 0; i < perBatch; ++i)
                sql += std::wstring(batch == 1 && i == 0 ? L"" : L", ") + L"(" + std::to_wstring(batch) +
                       L", 1, 'P', 'C', 1, 1, 1, 1)";
        erp_.vault.Execute(sql);
    }

    static constexpr int kBatches = 8;
    testsupport::TempRoot root_;
    vaultfixture::MasterDatabase master_;
    erpfixture::ErpVault erp_{L"erpkill"};
    fs::path out_;
    std::string output_;
};

TEST_F(ErpKillTest, KillingTheServiceDuringExportPassesNeverGivesASerialOrAnOperationTwice) {
    for (int batch = 1; batch <= kBatches; ++batch)
        erp_.AddBatch(batch, L"Batch " + std::to_wstring(batch), platform::FromUtf8(out_.string()));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(900, 2600);
    int kills = 0;
    for (int round = 0; round < 8; ++round) {
        QueueRows(3);
        testsupport::ChildProcess service = StartService(output_);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        service.Stop(SIGKILL);
        ++kills;
    }
    // A last run with nothing new sends whatever is still queued, and removes the temporary
    // files the kills left.
    std::vector<fs::path> leftByKills;
    for (const auto& entry : fs::directory_iterator(out_))
        if (entry.path().filename().string().rfind(".tmp-", 0) == 0) leftByKills.push_back(entry.path());
    {
        testsupport::ChildProcess service = StartService(output_);
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (erp_.Value(L"SELECT COUNT(*) FROM ErpExportQueue WHERE Exported = 0") != L"0" &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        service.Stop(SIGTERM);
    }
    ASSERT_EQ(erp_.Value(L"SELECT COUNT(*) FROM ErpExportQueue WHERE Exported = 0"), L"0") << ReadFile(output_);
    for (const fs::path& temp : leftByKills) EXPECT_FALSE(fs::exists(temp)) << temp;
    RecordProperty("temporary files left by kills", static_cast<int>(leftByKills.size()));

    std::map<uint64_t, std::string> files;  // serial -> content
    for (const auto& entry : fs::directory_iterator(out_)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') continue;  // a temporary file a kill left behind
        ASSERT_EQ(name.rfind("Sales_", 0), 0u) << name;
        const uint64_t serial = std::stoull(name.substr(6));
        const std::string xml = ReadFile(entry.path());
        EXPECT_NE(xml.find("serial=\"" + std::to_string(serial) + "\""), std::string::npos) << name;
        EXPECT_NE(xml.find("</ErpExport>"), std::string::npos) << name << " is whole";
        EXPECT_TRUE(files.emplace(serial, xml).second) << "serial " << serial << " twice";
    }
    // Every exported row is in the file of the serial it carries, and every written serial
    // the database knows has its file.
    const std::wstring rows = erp_.Value(L"SELECT GROUP_CONCAT(Id, ':', Serial ORDER BY Id SEPARATOR ',') "
                                         L"FROM ErpExportQueue");
    std::wstringstream list(rows);
    std::wstring pair;
    while (std::getline(list, pair, L',')) {
        const size_t colon = pair.find(L':');
        const std::string id = platform::ToUtf8(pair.substr(0, colon));
        const uint64_t serial = std::stoull(pair.substr(colon + 1));
        ASSERT_TRUE(files.count(serial)) << "row " << id << " carries serial " << serial << " without a file";
        EXPECT_NE(files[serial].find(" id=\"" + id + "\""), std::string::npos) << "row " << id;
    }
    // And no operation is in two files, whatever a kill cut short.
    std::map<std::string, int> filesPerRow;
    for (const auto& [fileSerial, xml] : files)
        for (size_t at = xml.find(" id=\""); at != std::string::npos; at = xml.find(" id=\"", at + 1))
            ++filesPerRow[xml.substr(at + 5, xml.find('"', at + 5) - at - 5)];
    for (const auto& [id, count] : filesPerRow) EXPECT_EQ(count, 1) << "row " << id << " in " << count << " files";
    std::wstringstream written(erp_.Value(L"SELECT GROUP_CONCAT(Serial) FROM ErpExportFiles WHERE Written = 1"));
    std::wstring serial;
    while (std::getline(written, serial, L',')) EXPECT_TRUE(files.count(std::stoull(serial))) << serial;
    RecordProperty("kills", kills);
    RecordProperty("files", static_cast<int>(files.size()));
    // Serials a kill took before their file was written: the runs the kills cut short.
    RecordProperty("cut", platform::ToUtf8(erp_.Value(L"SELECT COUNT(*) FROM ErpExportFiles WHERE Written = 0")));
}

}  // namespace
