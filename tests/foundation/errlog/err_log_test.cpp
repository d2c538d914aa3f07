/*
 * Checks an error log by reading its file back from disk and decoding the records independently of
 * the writer. The helpers parse records, build logs of a chosen size and set up the clock, while
 * the fixture fixes the time zone and clears the shared alert handler. The tests cover the byte
 * layout, competing writers, retries when the file cannot be opened, the switch to a backup at the
 * size limit, and the naming and protection of the file. Tests that make the log pause install a
 * fake clock first and have another thread move it, since the writing thread is blocked meanwhile.
 */
#include "foundation/errlog/err_log.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/registry/product.h"
#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "platform/sync/clock.h"
#include "platform/sync/system_time.h"
#include "tests/support/fake_clock_driver.h"
#include "tests/support/temp_root.h"

namespace {

std::string Narrow(const std::wstring& path) { return platform::ToUtf8(path); }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts at the highest byte and shifts down to the lowest, so 3E 00 00 00 gives 62. The unsigned
// char cast keeps bytes from 0x80 up from being sign-extended into the higher bits.
uint32_t LE32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The decoded parts of one entry that the tests compare. The time stamp is left out and checked
// only in the byte-for-byte test.
struct Record {
    uint32_t total, hr, kind;
    std::wstring app, source, text;
};

// Every record of a log, or a failure when one is not intact.
std::vector<Record> Records(const std::string& bytes, size_t from = 0) {
    std::vector<Record> records;
    size_t at = from;
    while (at < bytes.size()) {
        // EXPECT is used with a separate break because the ASSERT macros return without a value,
        // which this non-void function does not allow.
        EXPECT_GE(bytes.size() - at, 40u);
        if (bytes.size() - at < 40) break;
        // The fixed part is 40 bytes: total at 0, time at 4, HRESULT at 20, kind at 24 and three
        // byte lengths at 28, 32 and 36. The application name, source and text follow without
        // terminators.
        Record r{LE32(bytes, at), LE32(bytes, at + 20), LE32(bytes, at + 24), {}, {}, {}};
        uint32_t a = LE32(bytes, at + 28), s = LE32(bytes, at + 32), t = LE32(bytes, at + 36);
        // Bit 31 survives the AND only when all three lengths carry it. It is masked off below
        // before the lengths are added up.
        EXPECT_TRUE((a & s & t & 0x80000000u) != 0) << "length marker missing at " << at;
        a &= 0x7FFFFFFF, s &= 0x7FFFFFFF, t &= 0x7FFFFFFF;
        EXPECT_EQ(r.total, 40 + a + s + t);
        // A wrong total gives no reliable start for the next record, so parsing stops here and
        // returns what was read so far.
        if (r.total != 40 + a + s + t || r.total > bytes.size() - at) break;
        r.app = platform::FromUtf16LE(bytes.data() + at + 40, a);
        r.source = platform::FromUtf16LE(bytes.data() + at + 40 + a, s);
        r.text = platform::FromUtf16LE(bytes.data() + at + 40 + a + s, t);
        records.push_back(r);
        at += r.total;
    }
    return records;
}

// Gives the time as a FILETIME number, in units of 100 ns since 1601, which the fake clock takes
// as its wall time. The day of the week can stay 0 because SystemTimeToFileTime ignores it.
uint64_t WallTimeOf(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
    SYSTEMTIME st{year, month, 0, day, hour, minute, 0, 0};
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// With UTC as the local zone, a fake wall time of 14:05 is also 14:05 in records and backup names.
// The alert handler is static and the tests' lambdas capture their own local variables, so it must
// be removed before the next test.
class ErrLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { ErrLog::mvSetAlert(nullptr); }

    // The log path a fresh object writes to, after its first initialisation.
    std::wstring LogPathOf(ErrLog& log) {
        log.mvInitNames(L"Harkapp");
        return log.moGetLogPath();
    }

    testsupport::TempRoot root_;
};

}  // namespace

TEST_F(ErrLogTest, RecordIsWrittenByteForByte) {
    platform::FakeClock clock(0, WallTimeOf(2025, 3, 3, 14, 5));
    platform::ScopedClock useIt(clock);
    ErrLog log;
    ErrLogRecordHeader header;
    GetLocalTime(&header.time);
    header.hr = static_cast<HRESULT>(0x8004041A);
    header.kind = kErrLogKindError;
    ASSERT_TRUE(log.mbAppend(header, L"S", L"abc", L"Harkapp"));
    // 40 for the header, 14 for "Harkapp", 2 for "S" and 6 for "abc", counted in bytes. The file
    // holds the name length as 0x8000000E, while the caller's header keeps 14.
    EXPECT_EQ(header.totalLength, 62u);
    EXPECT_EQ(header.appNameLength, 14u);  // plain in memory

    std::wstring path = log.moGetLogPath();
    EXPECT_NE(path.find(L"/VELTRANO/VELTRANO VLT/VELTRANO VLT.tlg"), std::wstring::npos) << Narrow(path);
    std::string bytes = ReadAll(Narrow(path));
    const unsigned char expected[] = {
        0x3E, 0, 0, 0,                                   // total 62
        0xE9, 0x07, 3, 0, 1, 0, 3, 0, 14, 0, 5, 0, 0, 0, 0, 0,  // 2025-03-03 (Monday) 14:05:00.000
        0x1A, 0x04, 0x04, 0x80,                          // HRESULT
        0x00, 0x20, 0, 0,                                // error entry
        0x0E, 0, 0, 0x80, 0x02, 0, 0, 0x80, 0x06, 0, 0, 0x80,
        'H', 0, 'a', 0, 'r', 0, 'k', 0, 'a', 0, 'p', 0, 'p', 0, 'S', 0, 'a', 0, 'b', 0, 'c', 0};
    ASSERT_EQ(bytes.size(), sizeof(expected));
    EXPECT_EQ(0, std::memcmp(bytes.data(), expected, sizeof(expected)));
}

TEST_F(ErrLogTest, EmptySourceAndTextGiveTheApplicationNameOnly) {
    ErrLog log;
    // The text is null and the source is empty, and both must end up as zero lengths that still
    // carry the marker bit.
    log.mvLog(nullptr, S_OK, L"");
    log.mvLog(L"second", E_FAIL, L"CWinSocket::mvConnect");
    std::string bytes = ReadAll(Narrow(log.moGetLogPath()));
    std::vector<Record> records = Records(bytes);
    ASSERT_EQ(records.size(), 2u);
    // Without a given name the program's file name is written.
    EXPECT_EQ(records[0].app, L"foundation_errlog_test");
    // The name has 22 characters, so the record is 40 + 44 = 84 bytes long.
    EXPECT_EQ(records[0].total, 40 + 2 * records[0].app.size());
    EXPECT_EQ(LE32(bytes, 32), 0x80000000u);
    EXPECT_EQ(LE32(bytes, 36), 0x80000000u);
    EXPECT_EQ(records[1].kind, kErrLogKindError);
    EXPECT_EQ(records[1].source, L"CWinSocket::mvConnect");
    EXPECT_EQ(records[1].text, L"second");
}

TEST_F(ErrLogTest, ConcurrentWritersLeaveOnlyWholeRecords) {
    ErrLog log;
    std::wstring path = LogPathOf(log);
    // Both threads share one ErrLog object. The order of their records is left open; only the
    // count and the wholeness of each record matter.
    auto writer = [&log](const wchar_t* source) {
        for (int i = 0; i < 1000; ++i) log.mvLog(L"a line of text from one of two writers", E_FAIL, source);
    };
    std::thread a(writer, L"first");
    std::thread b(writer, L"second");
    a.join();
    b.join();
    std::vector<Record> records = Records(ReadAll(Narrow(path)));
    EXPECT_EQ(records.size(), 2000u);
}

TEST_F(ErrLogTest, WriterWaitsForAnotherProcessThatHoldsTheLog) {
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    ErrLog log;
    std::wstring path = LogPathOf(log);
    // Another process's hold: a lock on a descriptor of its own.
    int other = ::open(Narrow(path).c_str(), O_RDWR | O_CREAT, 0600);
    // A flock lock belongs to the open file description, so a second open conflicts with it even
    // inside the same process.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::thread writer([&] { log.mvLog(L"late", E_FAIL, L"x"); });
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));  // the first open failed and it pauses
    ::close(other);
    // The lock is released only after the writer is known to be pausing, otherwise its first
    // attempt could succeed and no wait would be tested. Moving the clock then ends the pause and
    // the next attempt gets the file.
    clock.Advance(1000);
    writer.join();
    std::vector<Record> records = Records(ReadAll(Narrow(path)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, L"late");
}

TEST_F(ErrLogTest, LogThatCannotBeOpenedCostsTwentyPausesAndOneAlert) {
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    std::vector<std::wstring> alerts;
    ErrLog::mvSetAlert([&](const std::wstring& caption, const std::wstring& text) {
        EXPECT_EQ(caption, L"VELTRANO VLT");
        alerts.push_back(text);
    });
    ErrLog log;
    std::wstring path = LogPathOf(log);
    // A directory cannot be opened for writing, so each attempt fails, whatever the user's rights.
    ASSERT_EQ(::mkdir(Narrow(path).c_str(), 0700), 0);  // a folder where the file should be
    int advances = 0;
    {
        // mvLog blocks this thread during its pauses, so the driver has to move the fake clock
        // from elsewhere. Its count of advances is therefore the number of pauses.
        testsupport::FakeClockDriver driver(clock, 1000);
        log.mvLog(L"lost", E_FAIL, L"x");
        advances = driver.advances();
    }
    EXPECT_EQ(advances, 20);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], L"Can't open log file " + path);
}

TEST(ErrLogQuiet, HostsWithoutAUserAreQuietWithOrWithoutExe) {
    // Case does not matter and one ".exe" ending is ignored. In the second list a doubled ending
    // still leaves ".exe" on the name, and ".com" is not removed at all.
    for (const wchar_t* name : {L"TesmiraDbServer", L"tesmiradbserver.EXE", L"w3wp", L"Stowhouse.exe", L"TesmiraWebServer"}) {
        EXPECT_TRUE(IsQuietHost(name)) << platform::ToUtf8(name);
    }
    for (const wchar_t* name : {L"Postvane", L"TesmiraDbServer.exe.exe", L"w3wp.com", L""}) {
        EXPECT_FALSE(IsQuietHost(name)) << platform::ToUtf8(name);
    }
}

namespace {

// A log of `size` bytes whose content is one intact record with a sparse text, optionally
// followed by `tail` (bytes of a record cut short).
void MakeLargeLog(const std::string& path, uint64_t size, const std::string& tail = std::string()) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Growing the file this way leaves a hole that reads as zeros, so a log at the limit needs
    // hardly any writing.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    unsigned char header[40] = {};
    // The total field has 32 bits, so the size must fit in them. The text length is the size less
    // 40, which makes the single record end exactly at the end of the file.
    uint32_t total = static_cast<uint32_t>(size), t = (static_cast<uint32_t>(size) - 40) | 0x80000000u;
    std::memcpy(header, &total, 4);
    uint32_t none = 0x80000000u;
    std::memcpy(header + 28, &none, 4);
    std::memcpy(header + 32, &none, 4);
    std::memcpy(header + 36, &t, 4);
    ASSERT_EQ(::pwrite(fd, header, sizeof(header), 0), 40);
    if (!tail.empty()) {
        // The tail begins right behind the intact record, where a walk over the log would look for
        // the next header.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size)), static_cast<ssize_t>(tail.size()));
    }
    ::close(fd);
}

// Seeks past the large sparse part so that only the records of interest are loaded.
std::string ReadFrom(const std::string& path, uint64_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing file counts as 0, so callers cannot tell it from an empty one.
uint64_t SizeOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace

TEST_F(ErrLogTest, LogBelowTheLimitIsNeitherMovedNorWalked) {
    ErrLog log;
    std::wstring path = LogPathOf(log);
    // Just below the limit, and not even intact: a walk would cut it.
    MakeLargeLog(Narrow(path), kErrLogSizeLimit - 8, "garbage");
    log.mvLog(L"next", E_FAIL, L"x");
    // The 7 garbage bytes bring the log to one byte below the limit. Growing beyond that shows the
    // new record was added to the same file.
    EXPECT_GT(SizeOf(Narrow(path)), kErrLogSizeLimit - 1);
    std::string dir = Narrow(path.substr(0, path.rfind(L'/')));
    EXPECT_EQ(SizeOf(dir + "/VELTRANO VLT(Backup 2024-01-01 00.00).tlg"), 0u);
}

TEST_F(ErrLogTest, LogAtTheLimitMovesToADatedBackupWithoutReplacingOne) {
    // A fixed time makes the backup name predictable, so the test can occupy it in advance.
    platform::FakeClock clock(0, WallTimeOf(2025, 3, 3, 14, 5));
    platform::ScopedClock useIt(clock);
    ErrLog log;
    std::wstring path = LogPathOf(log);
    std::wstring folder = path.substr(0, path.rfind(L'/') + 1);
    std::wstring first = folder + L"VELTRANO VLT(Backup 2025-03-03 14.05).tlg";
    { std::ofstream(Narrow(first)) << "earlier backup"; }
    // The size equals the limit exactly, which is already enough to cause the move.
    MakeLargeLog(Narrow(path), kErrLogSizeLimit);

    log.mvLog(L"after", E_FAIL, L"x");
    EXPECT_EQ(ReadAll(Narrow(first)), "earlier backup");
    std::wstring second = folder + L"VELTRANO VLT(Backup 2025-03-03 14.05)(2).tlg";
    // The old log arrives whole under the next free name. The new log starts with a notice that
    // names this backup, followed by the record that caused the move.
    EXPECT_EQ(SizeOf(Narrow(second)), kErrLogSizeLimit);
    std::vector<Record> records = Records(ReadAll(Narrow(path)));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].hr, 0u);
    EXPECT_EQ(records[0].kind, 0u);
    EXPECT_EQ(records[0].app, L"Harkapp");
    EXPECT_EQ(records[0].source, L"");
    EXPECT_EQ(records[0].text, L"The log has been truncated! File backed up at: \n" + second);
    EXPECT_EQ(records[1].text, L"after");
}

TEST_F(ErrLogTest, UnmovableLogAtTheLimitIsCutBackToItsLastIntactRecord) {
    ErrLog log;
    std::wstring path = LogPathOf(log);
    std::wstring folder = path.substr(0, path.rfind(L'/') + 1);
    // Every backup name this minute is taken, so the log cannot move.
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t stamp[64];
    swprintf(stamp, 64, L"(Backup %04d-%02d-%02d %02d.%02d)", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
    // The first name has no number, the others run from (2) to (100).
    for (int n = 1; n <= 100; ++n) {
        std::wstring name = folder + L"VELTRANO VLT" + stamp + (n == 1 ? L"" : L"(" + std::to_wstring(n) + L")") + L".tlg";
        std::ofstream(Narrow(name)) << "x";
    }
    std::string cut(40, '\0');
    // The header promises 140 bytes but only 40 + 10 are present, so the record runs past the end
    // of the file.
    uint32_t total = 40 + 100, t = 100 | 0x80000000u, none = 0x80000000u;
    std::memcpy(&cut[0], &total, 4);
    std::memcpy(&cut[28], &none, 4);
    std::memcpy(&cut[32], &none, 4);
    std::memcpy(&cut[36], &t, 4);
    cut += std::string(10, 'z');  // the crash came 90 bytes short
    MakeLargeLog(Narrow(path), kErrLogSizeLimit, cut);

    log.mvLog(L"after", E_FAIL, L"x");
    // The intact record ends at the limit, so reading from there shows that the 50 damaged bytes
    // were cut off and the notice took their place.
    std::string tail = ReadFrom(Narrow(path), kErrLogSizeLimit);
    std::vector<Record> records = Records(tail);
    ASSERT_EQ(records.size(), 2u);
    // Both names are empty and the text has 55 characters, giving 40 + 110 = 150.
    EXPECT_EQ(records[0].total, 150u);
    EXPECT_EQ(records[0].hr, 0x8000FFFFu);
    EXPECT_EQ(records[0].kind, kErrLogKindError);
    EXPECT_EQ(records[0].app, L"");
    EXPECT_EQ(records[0].text, L"The log has been truncated! Damaged entry was detected!");
    EXPECT_EQ(records[1].text, L"after");
}

TEST_F(ErrLogTest, DisplayNameFromTheRegistryNamesTheLogButCannotLeaveItsFolder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string name = platform::RegStringBytes(L"../../Other\\Place");
    // The null value name sets the key's default value. It has to be there before LogPathOf, which
    // initialises the names.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.data()), static_cast<DWORD>(name.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ErrLog log;
    std::wstring path = LogPathOf(log);
    // Both kinds of slash become underscores. The dots stay, but without separators they are only
    // part of a file name.
    EXPECT_NE(path.find(L"/VELTRANO/VELTRANO VLT/.._.._Other_Place.tlg"), std::wstring::npos) << Narrow(path);
    log.mvLog(L"kept inside", E_FAIL, L"x");
    EXPECT_EQ(Records(ReadAll(Narrow(path))).size(), 1u);
}

TEST_F(ErrLogTest, TheLogIsTheUsersOwnAndALinkInItsPlaceIsNotFollowed) {
    // With no umask in force, the file gets exactly the mode its creator asks for, so the 0600
    // below must come from the log itself.
    umask(0);
    ErrLog log;
    ErrLogRecordHeader header;
    GetLocalTime(&header.time);
    header.kind = kErrLogKindError;
    ASSERT_TRUE(log.mbAppend(header, L"S", L"first", L"Harkapp"));
    umask(022);
    const std::string path = Narrow(log.moGetLogPath());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link planted where the log was: the next record neither reaches its target nor
    // replaces the link.
    const std::string target = path + ".target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    platform::FakeClock clock;
    platform::ScopedClock useIt(clock);
    std::vector<std::wstring> alerts;
    ErrLog::mvSetAlert([&](const std::wstring&, const std::wstring& text) { alerts.push_back(text); });
    ErrLog again;
    {
        testsupport::FakeClockDriver driver(clock, 1000);
        // The open is retried as for other failures, so the driver is needed here too. The append
        // then reports false and raises one alert.
        EXPECT_FALSE(again.mbAppend(header, L"S", L"second", L"Harkapp"));
    }
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(ReadAll(target), "keep");
    struct stat link {};
    // lstat looks at the link itself, where stat would follow it and describe the target.
    ASSERT_EQ(::lstat(path.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
}
