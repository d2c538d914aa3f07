#include "platform/eventlog/eventlog.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/registry/registry_api.h"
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

void SetMaxSize(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, platform::kEventLogKeyPath, L"MaxSize", type, data, size), ERROR_SUCCESS);
}

void SetMaxSize(DWORD bytes) { SetMaxSize(REG_DWORD, &bytes, sizeof bytes); }

// The number a test wrote at the end of an event's text ("... #<n>"), or -1.
int EventNumber(const std::string& line) {
    const size_t mark = line.rfind('#');
    return mark == std::string::npos ? -1 : std::atoi(line.c_str() + mark + 1);
}

bool IsWholeLine(const std::string& line) {
    return line.size() > 2 && line.front() == '{' && line.back() == '}' && line.find("\"time\":") == 1;
}

TEST(EventLog, TheMaximumSizeComesFromTheRegistryWithinItsBounds) {
    testsupport::TempRoot root;
    EXPECT_EQ(platform::EventLogMaxSize(), 20u << 20) << "missing";
    const struct {
        DWORD value;
        uint64_t size;
    } cases[] = {{1000, 64u << 10}, {100000, 100000}, {0xFFFFFFFFu, 1u << 30}, {0, 64u << 10}};
    for (const auto& c : cases) {
        SetMaxSize(c.value);
        EXPECT_EQ(platform::EventLogMaxSize(), c.size) << c.value;
    }
    const wchar_t text[] = L"1000";
    SetMaxSize(REG_SZ, text, sizeof text);
    EXPECT_EQ(platform::EventLogMaxSize(), 20u << 20) << "not a DWORD";
}

// Past the maximum the oldest lines go, whole, and the newest event is always the last line;
// a temporary file that a rotation killed half-way left behind goes with the next rotation.
TEST(EventLog, PastItsMaximumSizeTheLogLosesItsOldestLinesOnly) {
    testsupport::TempRoot root;
    SetMaxSize(64u << 10);
    HANDLE source = RegisterEventSourceW(nullptr, L"src");
    ASSERT_NE(source, nullptr);
    std::filesystem::create_directories(root.path() + "/eventlog");
    const std::string leftover = root.path() + "/eventlog/.tmp-0123456789abcdef";
    std::ofstream(leftover) << "half";
    const std::wstring filler(1000, L'x');
    for (int i = 0; i < 300; ++i) {
        const std::wstring text = filler + L" #" + std::to_wstring(i);
        ASSERT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 0, {text.c_str()}));
        ASSERT_LE(std::filesystem::file_size(platform::EventLogPath()), 64u << 10) << "event " << i;
        const auto lines = LogLines();
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(EventNumber(lines.back()), i) << "the newest event is kept";
    }
    const auto lines = LogLines();
    EXPECT_GT(lines.size(), 40u) << "three quarters of the maximum are kept";
    for (size_t k = 0; k < lines.size(); ++k) {
        ASSERT_TRUE(IsWholeLine(lines[k])) << k;
        EXPECT_EQ(EventNumber(lines[k]), 300 - static_cast<int>(lines.size() - k)) << "no gap among the kept";
    }
    EXPECT_FALSE(std::filesystem::exists(leftover));

    // A line larger than the kept share stays alone, and the next one after it.
    const std::wstring huge(60u << 10, L'y');
    ASSERT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 0, {(huge + L" #1000").c_str()}));
    EXPECT_EQ(LogLines().size(), 1u);
    ASSERT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 0, {L"small #1001"}));
    EXPECT_EQ(EventNumber(LogLines().back()), 1001);
    DeregisterEventSource(source);
}

// Writers that rotate the log under each other's feet keep every line whole, and what stays
// of each writer's events is its newest ones, without a gap.
TEST(EventLog, ConcurrentWritersRotateTheLogWithoutLosingTheirNewestLines) {
    testsupport::TempRoot root;
    SetMaxSize(64u << 10);
    constexpr int kWriters = 6, kEvents = 120;
    const std::wstring filler(700, L'z');
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            HANDLE source = RegisterEventSourceW(nullptr, (L"writer" + std::to_wstring(t)).c_str());
            for (int i = 0; i < kEvents; ++i)
                Report(source, EVENTLOG_INFORMATION_TYPE, 0, {(filler + L" #" + std::to_wstring(i)).c_str()});
            DeregisterEventSource(source);
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_LE(std::filesystem::file_size(platform::EventLogPath()), 64u << 10);
    std::map<std::string, std::vector<int>> seen;
    for (const std::string& line : LogLines()) {
        ASSERT_TRUE(IsWholeLine(line)) << line.substr(0, 80);
        const size_t at = line.find("\"source\":\"") + 10;
        seen[line.substr(at, line.find('"', at) - at)].push_back(EventNumber(line));
    }
    ASSERT_FALSE(seen.empty());
    for (const auto& [writer, numbers] : seen) {
        EXPECT_EQ(numbers.back(), kEvents - 1) << writer;
        for (size_t k = 1; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], numbers[k - 1] + 1) << writer;
    }
}

}  // namespace
