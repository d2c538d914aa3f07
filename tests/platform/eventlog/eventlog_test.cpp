/*
 * Checks an event log that appends each reported event to a file as one line of JSON. The tests
 * register a source, report through it and read the file back under a temporary root. They cover
 * escaping, refused arguments and handles, several threads writing at once, and a symbolic link
 * standing where the log should be.
 */
#include "platform/eventlog/eventlog.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "tests/support/temp_root.h"

namespace {

// A log that does not exist gives an empty list, because the first getline fails.
std::vector<std::string> LogLines() {
    std::ifstream in(platform::EventLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

BOOL Report(HANDLE source, WORD type, DWORD id, std::vector<LPCWSTR> strings) {
    return ReportEventW(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                        strings.data(), nullptr);
}

TEST(EventLog, AnEventBecomesOneJsonLineWithEscapedText) {
    testsupport::TempRoot root;
    HANDLE source = RegisterEventSourceW(nullptr, L"Vault \"A\" Server");
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 7, {L"first\tline\nsecond \\ \u00e9\u20ac\x01"}));
    ASSERT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, 0, {L"one", L"two"}));
    ASSERT_TRUE(DeregisterEventSource(source));

    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The time varies, so only its form is matched. The text is escaped twice over: a backslash in
    // the log line takes two in the pattern, and the accented letter and euro sign are matched as
    // their UTF-8 bytes.
    std::regex first(
        R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","source":"Vault \\"A\\" Server",)"
        R"("type":"Error","id":7,"text":"first\\tline\\nsecond \\\\ \xC3\xA9\xE2\x82\xAC\\u0001"\})");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
    // Several strings of one event are joined by a newline, which JSON writes as \n.
    EXPECT_NE(lines[1].find(R"("type":"Information","id":0,"text":"one\ntwo"})"), std::string::npos)
        << lines[1];
}

TEST(EventLog, RefusesWhatWindowsRefuses) {
    testsupport::TempRoot root;
    EXPECT_EQ(RegisterEventSourceW(L"\\\\other", L"src"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSourceW(nullptr, L""), nullptr);

    // An empty server name means the local machine, as null does.
    HANDLE source = RegisterEventSourceW(L"", L"src");
    ASSERT_NE(source, nullptr);
    // 3 lies between the warning type, 2, and the information type, 4, and is no event type
    // itself.
    EXPECT_FALSE(Report(source, 3, 0, {L"x"}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Report(source, EVENTLOG_WARNING_TYPE, 0, {nullptr}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DeregisterEventSource(source));

    EXPECT_FALSE(Report(source, EVENTLOG_WARNING_TYPE, 0, {L"late"}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // None of the refused reports may leave a line behind.
    EXPECT_TRUE(LogLines().empty());
}

TEST(EventLog, ConcurrentWritersNeverMixLines) {
    testsupport::TempRoot root;
    // Long lines make it more likely that interleaved writes would show.
    const std::wstring longText(5000, L'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            HANDLE source = RegisterEventSourceW(nullptr, (L"writer" + std::to_wstring(t)).c_str());
            for (int i = 0; i < 50; ++i) Report(source, EVENTLOG_INFORMATION_TYPE, i, {longText.c_str()});
            DeregisterEventSource(source);
        });
    }
    for (auto& w : writers) w.join();
    auto lines = LogLines();
    // 8 threads with 50 events each.
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines) {
        ASSERT_EQ(line.front(), '{');
        // The closing quote and brace right after the full run of characters prove that no other
        // line cut in.
        ASSERT_NE(line.find("\"text\":\"" + std::string(5000, 'x') + "\"}"), std::string::npos);
    }
}

TEST(EventLog, ALinkInPlaceOfTheLogIsNotFollowed) {
    testsupport::TempRoot root;
    // The folder is made by hand because the link has to be in place before the first event.
    std::filesystem::create_directories(root.path() + "/eventlog");
    std::string target = root.path() + "/elsewhere";
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // link is made.
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, platform::EventLogPath());

    HANDLE source = RegisterEventSourceW(nullptr, L"src");
    EXPECT_FALSE(Report(source, EVENTLOG_INFORMATION_TYPE, 0, {L"text"}));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    DeregisterEventSource(source);
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "keep");
}

}  // namespace
