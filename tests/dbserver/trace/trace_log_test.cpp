/*
 * Checks the trace log through the file it leaves at TraceLogPath(). The tests set up a TempRoot
 * before they touch a log, drive a TraceLog through switching on, opening, writing and closing,
 * and then read the file back or check that it is absent. Two conditions must hold together before
 * a line is written: the trace is on and the log is open. The later tests put something unusual in
 * the file's place or in its folder, or let several threads write at once.
 */
#include "dbserver/trace/trace_log.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty text, so a missing trace shows up as a failed
// comparison and not as an error here.
std::string ReadTrace() {
    std::ifstream in(dbserver::TraceLogPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TraceLog, NothingIsCreatedWhileTheTraceWasNeverOpened) {
    testsupport::TempRoot root;
    dbserver::TraceLog log;
    log.mvWriteLine(L"off\n");
    log.mvSetOn(true);
    log.mvWriteLine(L"on but never opened\n");
    log.mvClose();
    EXPECT_FALSE(fs::exists(dbserver::TraceLogPath()));
}

TEST(TraceLog, OnlyTheOnPeriodsAreWrittenBetweenOneOpenedAndOneClosed) {
    testsupport::TempRoot root;
    dbserver::TraceLog log;
    log.mvSetOn(true);
    log.mvOpen();
    log.mvWriteLine(L"first\n");
    log.mvSetOn(false);
    log.mvWriteLine(L"hidden\n");
    log.mvSetOn(true);
    // A repeated open must not write a second "Opened" line.
    log.mvOpen();  // a second open changes nothing
    log.mvWriteLine(L"second \u00e9\n");
    log.mvWriteText(L"***** plain *****\n");
    log.mvClose();
    log.mvWriteLine(L"after close\n");

    // The whole text has to match, so "hidden" or "after close" anywhere in the file would fail
    // the test. The bytes C3 A9 are U+00E9 in UTF-8, the file's encoding. mvWriteText adds no
    // time, unlike mvWriteLine.
    std::regex expected(
        "\\*\\*\\*\\* Opened \\*\\*\\*\\*\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: first\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: second \xC3\xA9\n"
        "\\*\\*\\*\\*\\* plain \\*\\*\\*\\*\\*\n"
        "\\*\\*\\*\\* Closed \\*\\*\\*\\*\n");
    std::string text = ReadTrace();
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(TraceLog, EachProcessAppendsItsOwnSection) {
    testsupport::TempRoot root;
    for (const wchar_t* line : {L"run one\n", L"run two\n"}) {
        // Built inside the loop, so the second round starts with no memory of the first and has to
        // append to a file that already exists.
        dbserver::TraceLog log;  // one object per process
        log.mvSetOn(true);
        log.mvOpen();
        log.mvWriteText(line);
        log.mvClose();
    }
    EXPECT_EQ(ReadTrace(),
              "**** Opened ****\nrun one\n**** Closed ****\n"
              "**** Opened ****\nrun two\n**** Closed ****\n");
}

TEST(TraceLog, AFailedOpenIsNotTriedAgain) {
    testsupport::TempRoot root;
    fs::create_directories(dbserver::TraceLogPath());  // a folder where the file should be
    dbserver::TraceLog log;
    log.mvSetOn(true);
    log.mvOpen();
    // With the folder gone a new attempt would succeed and create the file, so its absence at the
    // end proves that no attempt was made.
    fs::remove(dbserver::TraceLogPath());
    log.mvOpen();
    log.mvWriteLine(L"lost\n");
    log.mvClose();
    EXPECT_FALSE(fs::exists(dbserver::TraceLogPath()));
}

TEST(TraceLog, ALinkInPlaceOfTheFileIsNotFollowed) {
    testsupport::TempRoot root;
    fs::create_directories(fs::path(dbserver::TraceLogPath()).parent_path());
    std::string target = root.path() + "/victim";
    // The temporary stream is closed at the end of this statement, so "keep" is on disk before the
    // log runs.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dbserver::TraceLogPath());
    dbserver::TraceLog log;
    log.mvSetOn(true);
    log.mvOpen();
    log.mvWriteLine(L"text\n");
    log.mvClose();
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "keep");
}

TEST(TraceLog, TheFolderIsKeptPrivate) {
    testsupport::TempRoot root;
    std::string folder = fs::path(dbserver::TraceLogPath()).parent_path();
    fs::create_directories(folder);
    // Set explicitly, because the umask may have removed write bits when the folder was created.
    chmod(folder.c_str(), 0777);
    {
        dbserver::TraceLog log;
        log.mvSetOn(true);
        log.mvOpen();
        log.mvClose();
    }
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // 022 are the write bits of group and others; the folder started with both set.
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_NE(ReadTrace().find("Opened"), std::string::npos);

    // The first half has been checked by now; only the part with a foreign owner is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    // Removes the file of the first half, so that a file found at the end could only come from the
    // second log.
    fs::remove(dbserver::TraceLogPath());
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    dbserver::TraceLog log;
    log.mvSetOn(true);
    log.mvOpen();
    log.mvClose();
    EXPECT_FALSE(fs::exists(dbserver::TraceLogPath()));
}

TEST(TraceLog, LinesOfConcurrentWritersStayWhole) {
    testsupport::TempRoot root;
    dbserver::TraceLog log;
    log.mvSetOn(true);
    log.mvOpen();
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            // Each thread writes one letter of its own, 'a' to 'f', so a mixed line can be
            // recognised by its letters.
            std::wstring line = std::wstring(3000, static_cast<wchar_t>(L'a' + t)) + L"\n";
            for (int i = 0; i < 100; ++i) log.mvWriteLine(line);
        });
    for (auto& w : writers) w.join();
    log.mvClose();
    std::istringstream lines(ReadTrace());
    std::regex prefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: )");
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("****", 0) == 0) continue;
        // The prefix has 21 characters: 10 for the date, a space, 8 for the time, then a colon and
        // a space. getline has already removed the line break.
        ASSERT_EQ(line.size(), 21u + 3000u) << line.substr(0, 80);
        ASSERT_TRUE(std::regex_match(line.substr(0, 21), prefix)) << line.substr(0, 80);
        // Searches from the first letter after the prefix for a different one, which would come
        // from another writer.
        ASSERT_EQ(line.find_first_not_of(line[21], 21), std::string::npos) << line.substr(0, 80);
        ++count;
    }
    // 6 threads with 100 lines each; a lost line would lower the count.
    EXPECT_EQ(count, 600);
}

}  // namespace
