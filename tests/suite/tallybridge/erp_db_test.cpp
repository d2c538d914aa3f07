// The ERP library against a vault database of the private MariaDB server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/core/atomic_file.h"
#include "platform/core/utf16.h"
#include "suite/tallybridge/erp_folder.h"
#include "suite/tallybridge/tallybridge.h"
#include "tests/fixtures/sql/erp_fixture.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, so a missing export shows up in the caller's
// content checks and not here.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names are sorted because directory_iterator promises no order. Subfolders and dot files are
// listed too, and upper case sorts before lower case, so "Done" comes ahead of "c-link.xml". A
// missing folder counts as empty, which lets tests ask about Done or Error before they exist.
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir))
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own temporary root, ERP vault and output folder. The destructor removes the
// atomic write fault, because that hook is set through a free function and would otherwise outlive
// a test that stopped at a failed assertion.
class ErpDbTest : public testing::Test {
protected:
    // folder_ is built from root_, so root_ has to stay declared before it: members are
    // initialized in order of declaration.
    ErpDbTest() : folder_(fs::path(root_.path()) / "erp") { fs::create_directories(folder_); }
    ~ErpDbTest() override { platform::SetAtomicWriteFaultForTesting(nullptr); }

    std::wstring W(const fs::path& path) const { return platform::FromUtf8(path.string()); }
    // The whole temporary root is allowed, so folders below it pass the root check. Tests that
    // need a narrower root pass their own.
    std::vector<std::wstring> Roots() const { return {W(root_.path())}; }
    void Queue(ErpExportBatches& batches, const wchar_t* child) {
        // The operation goes to batch 1. A failed ASSERT here returns from Queue alone, and the
        // calling test carries on.
        ASSERT_TRUE(batches.mbProcessOperation(1, L"PUMP", child, 2, 10, 1, 1, 4711)) << platform::ToUtf8(batches.moGetErrMsgs(true));
    }

    testsupport::TempRoot root_;
    erpfixture::ErpVault erp_;
    fs::path folder_;
};

TEST_F(ErpDbTest, ARunWritesOneFileWithTheQueuedOperationsAndARerunWritesNothing) {
    erp_.AddBatch(1, L"Nightly", W(folder_));
    ErpExportBatches batches(erp_.wrapper);
    // The roots are set and the batches loaded before processing. Operations may be queued before
    // the load, because they are stored in the vault.
    batches.mvSetFolderRoots(Roots());
    Queue(batches, L"SCREW");
    Queue(batches, L"NUT");
    ASSERT_TRUE(batches.mbLoadFromDb());
    std::vector<uint64_t> hooked;
    // The hook receives the number that follows the one being taken: using serial 5 reports 6. One
    // file means one call.
    batches.mvSetSerialHook([&](uint64_t next) { hooked.push_back(next); });
    uint64_t serial = 5;
    // serial goes in as the next number to use and comes out as the one after the last used, here
    // from 5 to 6.
    ASSERT_TRUE(batches.mbProcessBatches(L"Sales", &serial)) << platform::ToUtf8(batches.moGetErrMsgs(true));
    EXPECT_EQ(serial, 6u);
    EXPECT_EQ(hooked, std::vector<uint64_t>{6});
    ASSERT_EQ(FilesIn(folder_), std::vector<std::string>{"Sales_5.xml"});
    const std::string xml = ReadAll(folder_ / "Sales_5.xml");
    EXPECT_NE(xml.find("serial=\"5\""), std::string::npos) << xml;
    EXPECT_LT(xml.find("childItem=\"SCREW\""), xml.find("childItem=\"NUT\"")) << xml;
    EXPECT_EQ(erp_.Value(L"SELECT COUNT(*) FROM ErpExportQueue WHERE Exported = 1 AND Serial = 5"), L"2");
    EXPECT_EQ(erp_.Value(L"SELECT Written FROM ErpExportFiles WHERE Serial = 5"), L"1");

    // Both operations are already marked exported, so the second run succeeds without taking a
    // serial or writing a file.
    ASSERT_TRUE(batches.mbProcessBatches(L"Sales", &serial));
    EXPECT_EQ(serial, 6u);
    EXPECT_EQ(FilesIn(folder_).size(), 1u);
}

TEST_F(ErpDbTest, ASerialTakenBeforeACrashIsNeverGivenAgain) {
    erp_.AddBatch(1, L"Nightly", W(folder_));
    {
        ErpExportBatches batches(erp_.wrapper);
        batches.mvSetFolderRoots(Roots());
        Queue(batches, L"SCREW");
        ASSERT_TRUE(batches.mbLoadFromDb());
        // The process dies as the file is about to get its name.
        platform::SetAtomicWriteFaultForTesting([](platform::AtomicWriteStep step, const std::string&) {
            // Stopping at the rename leaves a complete temporary file that never got its final
            // name. Other steps return 0 and run normally.
            return step == platform::AtomicWriteStep::kRename ? platform::kSimulateCrash : 0;
        });
        uint64_t serial = 1;
        EXPECT_FALSE(batches.mbProcessBatches(L"Sales", &serial));
        // Cleared here because the second run in this test has to be able to rename its file.
        platform::SetAtomicWriteFaultForTesting(nullptr);
    }
    // A new process starts from the number the registry still holds.
    ErpExportBatches batches(erp_.wrapper);
    batches.mvSetFolderRoots(Roots());
    Queue(batches, L"NUT");
    ASSERT_TRUE(batches.mbLoadFromDb());
    // The caller's number is stale on purpose. Serial 1 was recorded in ErpExportFiles before the
    // crash, so the run must move on to 2 and return 3.
    uint64_t serial = 1;
    ASSERT_TRUE(batches.mbProcessBatches(L"Sales", &serial)) << platform::ToUtf8(batches.moGetErrMsgs(true));
    EXPECT_EQ(serial, 3u);
    std::vector<std::string> names;
    for (const std::string& name : FilesIn(folder_))
        if (name[0] != '.') names.push_back(name);  // the crash's temporary file stays behind
    ASSERT_EQ(names, std::vector<std::string>{"Sales_2.xml"});
    const std::string xml = ReadAll(folder_ / "Sales_2.xml");
    EXPECT_NE(xml.find("SCREW"), std::string::npos);
    EXPECT_NE(xml.find("NUT"), std::string::npos);
    // Serial 1 stays on record with Written 0. SCREW was never confirmed under it, so it goes out
    // together with NUT under serial 2.
    EXPECT_EQ(erp_.Value(L"SELECT GROUP_CONCAT(Serial, ':', Written ORDER BY Serial) FROM ErpExportFiles"), L"1:0,2:1");
    EXPECT_EQ(erp_.Value(L"SELECT COUNT(*) FROM ErpExportQueue WHERE Exported = 1 AND Serial = 2"), L"2");
}

TEST_F(ErpDbTest, ABatchThatCannotRunLeavesItsOperationsQueuedAndTheOthersRun) {
    const fs::path second = folder_ / "second";
    fs::create_directories(second);
    erp_.AddBatch(1, L"Broken", L"relative/folder");
    erp_.AddBatch(2, L"Good", W(second));
    // The false switches batch 3 off. Operations for it are still accepted below, but they stay in
    // the queue.
    erp_.AddBatch(3, L"Off", W(second), false);
    ErpExportBatches batches(erp_.wrapper);
    batches.mvSetFolderRoots(Roots());
    Queue(batches, L"SCREW");
    ASSERT_TRUE(batches.mbProcessOperation(2, L"PUMP", L"NUT", 1, 1, 1, 1, 1));
    ASSERT_TRUE(batches.mbProcessOperation(3, L"PUMP", L"BOLT", 1, 1, 1, 1, 1));
    // An unknown batch, an empty parent and a child of 256 characters are refused before anything
    // is stored, which is why the queue holds three rows at the end.
    EXPECT_FALSE(batches.mbProcessOperation(9, L"PUMP", L"X", 1, 1, 1, 1, 1)) << "no such batch";
    EXPECT_FALSE(batches.mbProcessOperation(1, L"", L"X", 1, 1, 1, 1, 1));
    EXPECT_FALSE(batches.mbProcessOperation(1, L"PUMP", std::wstring(256, L'x'), 1, 1, 1, 1, 1));
    ASSERT_TRUE(batches.mbLoadFromDb());
    uint64_t serial = 1;
    // One failing batch makes the whole call return false even though batch 2 was exported.
    EXPECT_FALSE(batches.mbProcessBatches(L"Sales", &serial));
    EXPECT_NE(batches.moGetErrMsgs(true).find(L"relative/folder"), std::wstring::npos);
    // The good file gets number 1 although the broken batch has the lower id, so a batch whose
    // folder is refused uses up no serial.
    EXPECT_EQ(FilesIn(second), (std::vector<std::string>{"Sales_1.xml"}));
    EXPECT_EQ(erp_.Value(L"SELECT GROUP_CONCAT(ChildItem, ':', Exported ORDER BY Id) FROM ErpExportQueue"),
              L"SCREW:0,NUT:1,BOLT:0");
    EXPECT_EQ(erp_.Value(L"SELECT COUNT(*) FROM ErpExportQueue"), L"3");

    // SCREW is still waiting at this point. After the stop the call returns true, yet it touches
    // neither the queue nor the serial.
    batches.mvStopProcessing();
    serial = 10;
    EXPECT_TRUE(batches.mbProcessBatches(L"Sales", &serial));
    EXPECT_EQ(serial, 10u) << "a stopped object starts no batch";
}

// The ids of the operations in each export file of `dir`.
std::map<std::string, std::vector<std::string>> OperationsByFile(const fs::path& dir) {
    std::map<std::string, std::vector<std::string>> files;
    for (const std::string& name : FilesIn(dir)) {
        // Skips temporary files left under a dot name, and subfolders such as "second" that
        // FilesIn also lists.
        if (name[0] == '.' || !fs::is_regular_file(dir / name)) continue;
        const std::string xml = ReadAll(dir / name);
        // Creates the entry even when the file has no operations, so at() tells an empty file from
        // a missing one.
        auto& ids = files[name];
        // The pattern is five characters long, so the id starts at at + 5 and runs to the next
        // quote. For ` id="12"` found at 0, the quote is at 7 and the length is 7 - 5 - 0 = 2. The
        // leading space keeps longer attribute names that end in id from matching.
        for (size_t at = xml.find(" id=\""); at != std::string::npos; at = xml.find(" id=\"", at + 1))
            ids.push_back(xml.substr(at + 5, xml.find('"', at + 5) - at - 5));
    }
    return files;
}

TEST_F(ErpDbTest, AWrittenFileWhoseConfirmFailedIsConfirmedWithItsSerialBeforeAnythingNewIsNumbered) {
    const fs::path second = folder_ / "second";
    fs::create_directories(second);
    erp_.AddBatch(1, L"Nightly", W(folder_));
    erp_.AddBatch(2, L"Other", W(second));
    ErpExportBatches batches(erp_.wrapper);
    batches.mvSetFolderRoots(Roots());
    Queue(batches, L"SCREW");
    Queue(batches, L"NUT");
    ASSERT_TRUE(batches.mbProcessOperation(2, L"PUMP", L"BOLT", 1, 1, 1, 1, 1));
    ASSERT_TRUE(batches.mbLoadFromDb());
    // The confirm fails while the table FailConfirm has a row.
    erp_.vault.Execute(L"CREATE TABLE FailConfirm (Id INT)");
    erp_.vault.Execute(L"INSERT INTO FailConfirm VALUES (1)");
    // The trigger refuses the change to Written = 1 and nothing else, so a serial can still be
    // registered and its file written. Because it looks at FailConfirm, deleting that row ends the
    // failure without dropping the trigger.
    erp_.vault.Execute(L"CREATE TRIGGER RefuseConfirm BEFORE UPDATE ON ErpExportFiles FOR EACH ROW "
                       L"IF NEW.Written = 1 AND EXISTS (SELECT 1 FROM FailConfirm) THEN "
                       L"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'confirm refused'; END IF");
    uint64_t serial = 1;
    EXPECT_FALSE(batches.mbProcessBatches(L"Sales", &serial));
    EXPECT_NE(batches.moGetErrMsgs(true).find(L"cannot be marked exported"), std::wstring::npos);
    ASSERT_EQ(FilesIn(folder_), (std::vector<std::string>{"Sales_1.xml", "second"}));
    EXPECT_TRUE(FilesIn(second).empty()) << "nothing more is numbered after a file left unconfirmed";

    // Still failing, and a new operation queued: no new file, no new serial.
    Queue(batches, L"WASHER");
    // The run has to settle serial 1 first. As that fails again, WASHER stays queued and batch 2
    // isn't reached.
    EXPECT_FALSE(batches.mbProcessBatches(L"Sales", &serial));
    EXPECT_EQ(FilesIn(folder_), (std::vector<std::string>{"Sales_1.xml", "second"}));
    EXPECT_EQ(erp_.Value(L"SELECT COUNT(*) FROM ErpExportFiles"), L"1");

    // The database takes the confirm again: serial 1 is confirmed with its file, then the rest goes out.
    erp_.vault.Execute(L"DELETE FROM FailConfirm");
    ASSERT_TRUE(batches.mbProcessBatches(L"Sales", &serial)) << platform::ToUtf8(batches.moGetErrMsgs(true));
    // WASHER was queued after BOLT but gets the lower serial, because batch 1 is processed before
    // batch 2. It isn't added to serial 1 either: that file already exists with operations 1 and
    // 2, and the confirm covers just those.
    EXPECT_EQ(erp_.Value(L"SELECT GROUP_CONCAT(ChildItem, ':', Serial, ':', Exported ORDER BY Id) FROM ErpExportQueue"),
              L"SCREW:1:1,NUT:1:1,BOLT:3:1,WASHER:2:1");
    const auto inFolder = OperationsByFile(folder_);
    EXPECT_EQ(inFolder.at("Sales_1.xml"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(inFolder.at("Sales_2.xml"), std::vector<std::string>{"4"});
    EXPECT_EQ(OperationsByFile(second).at("Sales_3.xml"), std::vector<std::string>{"3"});
    EXPECT_EQ(erp_.Value(L"SELECT GROUP_CONCAT(Serial, ':', Written ORDER BY Serial) FROM ErpExportFiles"),
              L"1:1,2:1,3:1");
}

TEST_F(ErpDbTest, AFolderRenamedAboveTheOutputFolderBeforeTheWriteGetsTheFileStill) {
    const fs::path parent = folder_ / "drop", out = parent / "out";
    fs::create_directories(out);
    erp_.AddBatch(1, L"Nightly", W(out));
    ErpExportBatches batches(erp_.wrapper);
    // The root is the folder that will be moved, so the path checked at the start later leads to a
    // different directory.
    batches.mvSetFolderRoots({W(parent)});
    Queue(batches, L"SCREW");
    ASSERT_TRUE(batches.mbLoadFromDb());
    // Once the folder is checked, its parent moves away and a decoy outside the root takes
    // its place.
    platform::SetAtomicWriteFaultForTesting([&](platform::AtomicWriteStep step, const std::string&) {
        // The temporary file is created after the folder check, so the swap falls between the
        // check and the write. The new directory has the same path as the old one.
        if (step == platform::AtomicWriteStep::kCreateTemp) {
            fs::rename(parent, folder_ / "moved");
            fs::create_directories(out);
        }
        return 0;
    });
    uint64_t serial = 1;
    EXPECT_TRUE(batches.mbProcessBatches(L"Sales", &serial)) << platform::ToUtf8(batches.moGetErrMsgs(true));
    platform::SetAtomicWriteFaultForTesting(nullptr);
    // The file follows the directory that was checked, not its path. Reopening the path for the
    // write would have put the file into the decoy.
    EXPECT_EQ(FilesIn(folder_ / "moved" / "out"), std::vector<std::string>{"Sales_1.xml"});
    EXPECT_TRUE(FilesIn(out).empty());
}

TEST_F(ErpDbTest, AnUnconfirmedSerialWhoseFileIsGoneOrNotItsOwnGoesOutUnderANewSerial) {
    erp_.AddBatch(1, L"Nightly", W(folder_));
    ErpExportBatches batches(erp_.wrapper);
    batches.mvSetFolderRoots(Roots());
    ASSERT_TRUE(batches.mbLoadFromDb());
    // Confirms are refused for serials 1 and 2 and accepted from 3 on, so the two cases fail in
    // turn and the run after the loop can succeed.
    erp_.vault.Execute(L"CREATE TRIGGER RefuseConfirm BEFORE UPDATE ON ErpExportFiles FOR EACH ROW "
                       L"IF NEW.Written = 1 AND NEW.Serial < 3 THEN "
                       L"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'confirm refused'; END IF");
    const struct {
        const char* what;
        void (*change)(const fs::path& file);
    } cases[] = {
        {"taken away", [](const fs::path& file) { fs::remove(file); }},
        {"another file under its name", [](const fs::path& file) { std::ofstream(file, std::ios::app) << " "; }},
    };
    uint64_t serial = 1;
    for (const auto& c : cases) {
        Queue(batches, L"SCREW");
        EXPECT_FALSE(batches.mbProcessBatches(L"Sales", &serial)) << c.what;
        // After a run serial is already the next number, so serial - 1 names the file just
        // written. The first pass removes Sales_1.xml. The second run finds it gone, sends both
        // operations out as serial 2, and has a space appended to Sales_2.xml.
        c.change(folder_ / ("Sales_" + std::to_string(serial - 1) + ".xml"));
    }
    ASSERT_TRUE(batches.mbProcessBatches(L"Sales", &serial)) << platform::ToUtf8(batches.moGetErrMsgs(true));
    // The altered Sales_2.xml no longer matches what was exported, so it isn't confirmed.
    // Operations 1 and 2 both end up under serial 3.
    EXPECT_EQ(erp_.Value(L"SELECT GROUP_CONCAT(Serial, ':', Exported ORDER BY Id) FROM ErpExportQueue"), L"3:1,3:1");
    EXPECT_EQ(OperationsByFile(folder_).at("Sales_3.xml"), (std::vector<std::string>{"1", "2"}));
}

// Adds the import side to the same vault and folder: tests drop files, run one rule over them and
// look at where the files went and which values were stored.
class ErpImportDbTest : public ErpDbTest {
protected:
    void Drop(const char* name, const std::string& xml) { std::ofstream(folder_ / name, std::ios::binary) << xml; }
    // The arguments are pasted in without escaping, which lets a test put an entity reference such
    // as &x; in the value.
    static std::string Doc(const char* vault, const char* item, const char* value) {
        return std::string("<ErpImport vault=\"") + vault + "\"><Item number=\"" + item +
               "\"><Value name=\"Price\">" + value + "</Value></Item></ErpImport>";
    }
    // Builds the options and the import object anew on each call, from the rules stored in the
    // vault. An id with no rule leaves the options unassigned, which mhSetOptions refuses.
    HRESULT Run(int id = 1) {
        std::vector<std::shared_ptr<SpErpMgrNS::ImportScripts>> scripts;
        EXPECT_EQ(erp_.wrapper->mhGetImportScripts(&scripts), S_OK);
        ErpXmlTransactionOptionsImport options;
        for (const auto& script : scripts)
            if (script->id == id) {
                EXPECT_EQ(options.mhAssign(script, true), S_OK);
            }
        ErpXmlTransactionsImport run(erp_.wrapper);
        run.mvSetFolderRoots(Roots());
        EXPECT_EQ(run.mhSetOptions(options), S_OK);
        const HRESULT hr = run.mhProcessFiles(L"Sales");
        // Kept in the fixture because run, which owns the messages, is destroyed on return.
        messages_ = run.moGetErrMsgs(false);
        return hr;
    }
    std::wstring messages_;
};

TEST_F(ErpImportDbTest, GoodFilesAreStoredAndMovedToDoneAndBadOnesToErrorWithOneMessageEach) {
    erp_.AddRule(1, L"Prices", 5, W(folder_));
    const fs::path outside = fs::path(root_.path()) / "outside.xml";
    std::ofstream(outside) << Doc("Sales", "LEAK", "1");
    // The link leads to a well-formed document for the right vault, so following it would store an
    // item named LEAK.
    fs::create_symlink(outside, folder_ / "c-link.xml");
    Drop("a-good.xml", Doc("Sales", "A-100", "1.25"));
    Drop("b-other-vault.xml", Doc("Other", "B", "2"));
    // Sixty characters end inside the Value tag, just before the closing quote of "Price", so the
    // document isn't well formed.
    Drop("d-half.xml", Doc("Sales", "D", "4").substr(0, 60));
    // The value refers to an external entity that points at the file outside the folder. The
    // document must be rejected, not stored with that file's content.
    Drop("e-entity.xml", "<?xml version=\"1.0\"?><!DOCTYPE ErpImport [<!ENTITY x SYSTEM \"file://" + outside.string() +
                             "\">]>" + Doc("Sales", "E", "&x;"));
    Drop("f-good.xml", Doc("Sales", "A-100", "1.50") + "<!-- replaces the price -->");
    Drop("notes.txt", "left alone");
    fs::create_directory(folder_ / "g-folder.xml");
    // S_FALSE means the run finished but refused some files. It still counts as success for
    // FAILED().
    EXPECT_EQ(Run(), S_FALSE);
    EXPECT_EQ(FilesIn(folder_ / "Done"), (std::vector<std::string>{"a-good.xml", "f-good.xml"}));
    EXPECT_EQ(FilesIn(folder_ / "Error"), (std::vector<std::string>{"b-other-vault.xml", "d-half.xml", "e-entity.xml"}));
    EXPECT_EQ(FilesIn(folder_), (std::vector<std::string>{"Done", "Error", "c-link.xml", "g-folder.xml", "notes.txt"}))
        << "a link and a folder are left alone";
    EXPECT_TRUE(fs::is_regular_file(outside));
    // One row is left in the whole table: f-good.xml replaced the price that a-good.xml had set
    // for the same item, and LEAK is absent.
    EXPECT_EQ(erp_.Value(L"SELECT GROUP_CONCAT(ItemNumber, '=', Value, '@', SourceFile) FROM ErpImportValues"),
              L"A-100=1.50@f-good.xml");
    // Messages are separated by newlines, so the count starts at 1: two newlines make three
    // messages, one for each file in Error.
    size_t lines = 1;
    for (wchar_t c : messages_) lines += c == L'\n';
    EXPECT_EQ(lines, 3u) << platform::ToUtf8(messages_);
    EXPECT_EQ(Run(), S_OK) << "nothing left to import";
}

TEST_F(ErpImportDbTest, AFolderRenamedAboveTheRuleBetweenStepsRedirectsNoStep) {
    const fs::path parent = folder_ / "drop", in = parent / "in";
    fs::create_directories(in);
    erp_.AddRule(1, L"Prices", 5, W(in));
    std::ofstream(in / "a.xml") << Doc("Sales", "A", "1");
    std::ofstream(in / "b.xml") << "broken";
    // Once the folder is listed, its parent moves away and a decoy takes its place.
    bool swapped = false;
    // The hook may fire at several steps, and the flag is set before the rename so that the swap
    // happens once. The decoy a.xml is a valid document with another value, so reading it by path
    // would store "decoy" instead of 1.
    tallybridge::SetErpFolderStepHookForTesting([&](const char*, const std::wstring&) {
        if (swapped) return;
        swapped = true;
        fs::rename(parent, folder_ / "moved");
        fs::create_directories(in);
        std::ofstream(in / "a.xml") << Doc("Sales", "A", "decoy");
        std::ofstream(in / "b.xml") << "decoy";
    });
    const HRESULT hr = Run();
    // Has to be removed by hand, because the fixture's destructor resets the atomic write fault
    // and not this hook.
    tallybridge::SetErpFolderStepHookForTesting(nullptr);
    EXPECT_EQ(hr, S_FALSE) << platform::ToUtf8(messages_);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(FilesIn(folder_ / "moved" / "in" / "Done"), std::vector<std::string>{"a.xml"});
    EXPECT_EQ(FilesIn(folder_ / "moved" / "in" / "Error"), std::vector<std::string>{"b.xml"});
    EXPECT_EQ(FilesIn(in), (std::vector<std::string>{"a.xml", "b.xml"})) << "the decoy is untouched";
    EXPECT_EQ(erp_.Value(L"SELECT Value FROM ErpImportValues"), L"1");
}

TEST_F(ErpImportDbTest, AFileTheDatabaseRefusesStaysWhereItIsAndStoresNothing) {
    erp_.AddRule(1, L"Prices", 5, W(folder_));
    // The second value of the file does not fit its column, so the first must not stay either.
    Drop("a.xml", "<ErpImport vault=\"Sales\"><Item number=\"A\"><Value name=\"Price\">1</Value>"
                  "<Value name=\"Note\">" + std::string(20, 'x') + "</Value></Item></ErpImport>");
    // Price "1" fits into ten characters and the Note of twenty does not, so the failure comes
    // after a value that would have been accepted.
    erp_.vault.Execute(L"ALTER TABLE ErpImportValues MODIFY Value VARCHAR(10) NOT NULL");
    const HRESULT hr = Run();
    ASSERT_TRUE(FAILED(hr)) << "the server's strict mode refuses a value that does not fit";
    // A refusal by the database is reported as a failure, not as S_FALSE, and the file goes to
    // neither Done nor Error. It is still there for a later run.
    EXPECT_TRUE(fs::exists(folder_ / "a.xml"));
    EXPECT_EQ(erp_.Value(L"SELECT COUNT(*) FROM ErpImportValues"), L"0");
}

TEST_F(ErpImportDbTest, ARuleIsCheckedAndItsFolderResolved) {
    // The first case also shows that a frequency of 0 is allowed and that an empty mask becomes
    // *.xml. The others each change one thing that makes the rule invalid.
    const struct {
        const char* what;
        int id;
        const wchar_t* name;
        int frequency;
        const wchar_t* folder;
        const wchar_t* mask;
        HRESULT assigned;
    } cases[] = {
        {"usable, default mask", 1, L"Prices", 0, L"/tmp", L"", S_OK},
        {"id 0", 0, L"Prices", 1, L"/tmp", L"", E_INVALIDARG},
        {"no name", 1, L"", 1, L"/tmp", L"", E_INVALIDARG},
        {"negative frequency", 1, L"Prices", -1, L"/tmp", L"", E_INVALIDARG},
        {"no folder", 1, L"Prices", 1, L"", L"", E_INVALIDARG},
        {"mask with a path", 1, L"Prices", 1, L"/tmp", L"../*.xml", E_INVALIDARG},
    };
    for (const auto& c : cases) {
        auto record = std::make_shared<SpErpMgrNS::ImportScripts>();
        record->id = c.id;
        // The limit leaves room for the terminator. These names are short, so the zero padding of
        // wcsncpy ends them.
        std::wcsncpy(record->name, c.name, SpErpMgrNS::ImportScripts::kNameChars - 1);
        record->pollFrequency = c.frequency;
        record->folder = c.folder;
        record->fileMask = c.mask;
        ErpXmlTransactionOptionsImport options;
        EXPECT_EQ(options.mhAssign(record, true), c.assigned) << c.what;
        // An error message must be present exactly when the rule was refused.
        EXPECT_EQ(options.moGetErrMsgs(true).empty(), c.assigned == S_OK) << c.what;
        if (c.assigned == S_OK) {
            EXPECT_EQ(options.moGetFileMask(), L"*.xml");
        }
    }
    std::ofstream(folder_ / "file") << "x";
    // mhAssign accepts all three folders, because it doesn't look at the disk. The relative path,
    // the missing folder and the plain file are refused later, when the import object resolves the
    // folder.
    for (const std::wstring& folder : {std::wstring(L"relative"), W(folder_ / "missing"), W(folder_ / "file")}) {
        auto record = std::make_shared<SpErpMgrNS::ImportScripts>();
        record->id = 1;
        record->name[0] = L'R';
        record->folder = folder;
        ErpXmlTransactionOptionsImport options;
        ASSERT_EQ(options.mhAssign(record, true), S_OK);
        ErpXmlTransactionsImport run(erp_.wrapper);
        run.mvSetFolderRoots(Roots());
        ASSERT_EQ(run.mhSetOptions(options), S_OK);
        std::wstring resolved = L"unchanged";
        EXPECT_EQ(run.mhGetValidatedFolder(&resolved), E_FAIL) << platform::ToUtf8(folder);
        // On failure the output string keeps its old content, so callers have to go by the
        // returned code.
        EXPECT_EQ(resolved, L"unchanged");
        EXPECT_NE(run.moGetLastErrMsg().find(folder), std::wstring::npos);
        // Processing fails on the same folder with E_FAIL, unlike the S_FALSE of a run in which
        // single files were refused.
        EXPECT_EQ(run.mhProcessFiles(L"Sales"), E_FAIL);
    }
    ErpXmlTransactionsImport empty(erp_.wrapper);
    // Options that never took a rule are refused here, before any folder is looked at.
    EXPECT_EQ(empty.mhSetOptions(ErpXmlTransactionOptionsImport()), E_INVALIDARG);
}

}  // namespace
