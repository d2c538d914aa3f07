// The `reg` admin tool, run as a program against a private machine root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/utf16.h"
#include "platform/registry/registry_api.h"
#include "tests/platform/registry/registry_test_util.h"
#include "tests/support/temp_root.h"

// Handed to posix_spawn in Reg, so the tool starts with the environment variables this test
// process has at that moment.
extern char** environ;

using namespace regtest;

namespace {

// What one run of the tool left behind. `exit` stays -1 when the program could not be started or
// was ended by a signal; an ordinary exit gives 0 to 255, so the two cannot be confused.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Reads until end of file or an error, then closes `fd`, so the caller must not use or close it
// again. End of file comes only after every write end of the pipe is closed, which is why Reg
// closes its own copies first.
std::string Drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs reg with `args` (no shell: each argument reaches the program as it stands) and
// `input` on its standard input.
Outcome Reg(std::vector<std::string> args, const std::string& input = "") {
    // In each pair, index 0 is the read end and index 1 the write end. The child reads from in[0]
    // and writes to out[1] and err[1]; the test keeps the opposite ends.
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The duplicates on 0, 1 and 2 are made first, then the child drops all six originals. If it
    // kept in[1], its own standard input would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    // By convention argv[0] is the program itself. `args` is taken by value, so the insertion
    // leaves the caller's list alone.
    args.insert(args.begin(), TESMIRA_REG_TOOL);
    // The pointers lead into the strings of `args`, which must therefore not change or go away
    // before the spawn. posix_spawn finds the end of the list by the null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number directly instead of setting errno, so any nonzero `rc`
    // means a failed start.
    int rc = posix_spawn(&pid, TESMIRA_REG_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. While the test still held out[1] or err[1], the read
    // loop in Drain would wait forever for an end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    Outcome run;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << TESMIRA_REG_TOOL;
        return run;
    }
    // The inputs used here are a few bytes at most, so the pipe holds them even if the tool has
    // not begun to read.
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing the write end gives the tool end of file after the input. With no input it sees end
    // of file at once, which is how the unanswered prompt is tested.
    close(in[1]);
    // Output is collected before waitpid, because a tool blocked on a full pipe would not exit and
    // the wait would not return.
    run.out = Drain(out[0]);
    run.err = Drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Compared with the whole of standard error, so wording, punctuation and the final newline all
// count.
const char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.\n";
const char kDone[] = "The operation completed successfully.\n";

// GoogleTest builds a new fixture object for each test, so each one starts with its own root and
// sees no keys from another. Both the tool and the direct API calls in a test work on the hives
// under that root.
class RegTool : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

}  // namespace

TEST_F(RegTool, AddThenQueryRoundTripsEachTypeAndStoresWindowsBytes) {
    // One value as typed on the command line (`data`), as query prints it (`shown`), and as the
    // bytes the API must return (`stored`). The three differ: 0x123456789 is stored as 89 67 45 23
    // 01 00 00 00, low byte first, and the typed \0 in the REG_MULTI_SZ row separates two strings,
    // giving the six units a, NUL, b, c, NUL, NUL. Strings with embedded zeros carry an explicit
    // length, or they would be cut at the first one.
    struct Case {
        const char* name;
        const char* type;
        const char* data;
        const char* shown;
        DWORD storedType;
        std::string stored;
    } cases[] = {
        {"Text", "REG_SZ", "hello world", "hello world", REG_SZ, platform::RegStringBytes(L"hello world")},
        {"Path", "REG_EXPAND_SZ", "%HOME%\\bin", "%HOME%\\bin", REG_EXPAND_SZ, platform::RegStringBytes(L"%HOME%\\bin")},
        {"Hex", "REG_DWORD", "0x1F", "0x1f", REG_DWORD, Dword(0x1F)},
        {"Decimal", "REG_DWORD", "4294967295", "0xffffffff", REG_DWORD, Dword(0xFFFFFFFF)},
        {"Big", "REG_QWORD", "0x123456789", "0x123456789", REG_QWORD,
         std::string("\x89\x67\x45\x23\x01\x00\x00\x00", 8)},
        {"Bytes", "REG_BINARY", "00ff1A", "00FF1A", REG_BINARY, std::string("\x00\xff\x1a", 3)},
        {"List", "REG_MULTI_SZ", "a\\0bc", "a\\0bc", REG_MULTI_SZ, platform::ToUtf16LE(std::wstring(L"a\0bc\0\0", 6))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round creates the key and later ones find it there; add must succeed either
        // way.
        Outcome add = Reg({"add", "HKLM\\Software\\Tool", "/v", c.name, "/t", c.type, "/d", c.data, "/f"});
        ASSERT_EQ(add.exit, 0) << add.err;
        EXPECT_EQ(add.out, kDone);

        Outcome query = Reg({"query", "HKLM\\Software\\Tool", "/v", c.name});
        ASSERT_EQ(query.exit, 0) << query.err;
        // The short root name HKLM is printed in full, and each column is set off by four spaces.
        // Numbers come back in lower-case hex without padding, binary data in upper-case digits.
        EXPECT_EQ(query.out, std::string("\nHKEY_LOCAL_MACHINE\\Software\\Tool\n    ") + c.name + "    " + c.type +
                                 "    " + c.shown + "\n\n");

        // Reads the value through the API in this process, so a mistake that add and query share
        // would still show.
        Key key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tool", 0, KEY_READ, key.out()), 0);
        DWORD type = 0;
        EXPECT_EQ(Get(key, platform::FromUtf8(c.name).c_str(), &type), c.stored);
        EXPECT_EQ(type, c.storedType);
    }
    // Data that does not fit its type is refused and nothing is written.
    for (auto bad : {std::vector<std::string>{"/t", "REG_DWORD", "/d", "4294967296"},
                     std::vector<std::string>{"/t", "REG_BINARY", "/d", "abc"},
                     std::vector<std::string>{"/t", "REG_WHATEVER", "/d", "1"}}) {
        // 4294967296 is one more than a DWORD can hold, "abc" has an odd number of hex digits, and
        // the third type name does not exist. All three use the value name Bad, so the single
        // query after the loop covers them together.
        std::vector<std::string> args = {"add", "HKLM\\Software\\Tool", "/v", "Bad", "/f"};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(Reg(args).exit, 1);
    }
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Tool", "/v", "Bad"}).exit, 1);
}

TEST_F(RegTool, KeysAndValuesAreFoundInAnyLetterCase) {
    // No /t is given here; the query below shows that the type then is REG_SZ.
    ASSERT_EQ(Reg({"add", "HKEY_CURRENT_USER\\Software\\MixedCase", "/v", "Name", "/d", "x", "/f"}).exit, 0);
    Outcome query = Reg({"query", "hkcu\\SOFTWARE\\mixedcase", "/v", "NAME"});
    ASSERT_EQ(query.exit, 0) << query.err;
    // The lookup used NAME, but the output shows the spelling the value was created with.
    EXPECT_NE(query.out.find("    Name    REG_SZ    x\n"), std::string::npos) << query.out;
    ASSERT_EQ(Reg({"delete", "HkCu\\software\\MIXEDCASE", "/v", "nAmE", "/f"}).exit, 0);
    Outcome miss = Reg({"query", "HKCU\\Software\\MixedCase", "/v", "Name"});
    EXPECT_EQ(miss.exit, 1);
    EXPECT_EQ(miss.err, kNotFound);
}

TEST_F(RegTool, QueryListsValuesThenSubkeysAndRecursesWithS) {
    // /ve addresses the key's default value, which query lists as (Default).
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\List", "/ve", "/d", "top", "/f"}).exit, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\List", "/v", "N", "/t", "REG_DWORD", "/d", "1", "/f"}).exit, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\List\\Child", "/v", "C", "/d", "c", "/f"}).exit, 0);

    Outcome plain = Reg({"query", "HKLM\\Software\\List"});
    ASSERT_EQ(plain.exit, 0);
    // Without /s a subkey appears by its path alone; its value C is not shown.
    EXPECT_EQ(plain.out,
              "\nHKEY_LOCAL_MACHINE\\Software\\List\n"
              "    (Default)    REG_SZ    top\n"
              "    N    REG_DWORD    0x1\n"
              "\nHKEY_LOCAL_MACHINE\\Software\\List\\Child\n");

    Outcome deep = Reg({"query", "HKLM\\Software\\List", "/s"});
    ASSERT_EQ(deep.exit, 0);
    // With /s each key's block ends in a blank line, and the child's values are listed as well.
    // The exact text is compared, so the placing of blank lines is part of the contract.
    EXPECT_EQ(deep.out,
              "\nHKEY_LOCAL_MACHINE\\Software\\List\n"
              "    (Default)    REG_SZ    top\n"
              "    N    REG_DWORD    0x1\n\n"
              "HKEY_LOCAL_MACHINE\\Software\\List\\Child\n"
              "    C    REG_SZ    c\n\n");

    Outcome missing = Reg({"query", "HKLM\\Software\\Nope"});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_EQ(missing.err, kNotFound);
}

TEST_F(RegTool, DeleteRemovesValuesAndTreesButNeverARoot) {
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Del\\Sub", "/v", "a", "/d", "1", "/f"}).exit, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Del", "/v", "b", "/d", "2", "/f"}).exit, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Del", "/v", "c", "/d", "3", "/f"}).exit, 0);

    // /va removes the values of this one key and leaves the key itself, which the later deletions
    // rely on.
    EXPECT_EQ(Reg({"delete", "HKLM\\Software\\Del", "/va", "/f"}).exit, 0);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Del", "/v", "b"}).exit, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Del\\Sub", "/v", "a"}).exit, 0);  // subkeys keep theirs

    // A bare root is refused, and so is a root followed by a backslash; /f does not lift the
    // refusal.
    EXPECT_EQ(Reg({"delete", "HKLM"}).exit, 1);
    EXPECT_EQ(Reg({"delete", "HKLM\\", "/f"}).exit, 1);
    EXPECT_EQ(Reg({"delete", "HKLM\\Software\\Absent", "/f"}).exit, 1);
    EXPECT_EQ(Reg({"delete", "HKLM\\Software\\Del", "/v", "absent", "/f"}).err, kNotFound);

    // The key still has the subkey Sub at this point, so this also shows that delete takes a whole
    // tree. The parent must survive it.
    EXPECT_EQ(Reg({"delete", "HKLM\\Software\\Del", "/f"}).exit, 0);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Del"}).exit, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\Software"}).exit, 0);
}

TEST_F(RegTool, WithoutForceTheUserIsAskedAndNoLeavesTheValue) {
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Ask", "/v", "v", "/d", "old", "/f"}).exit, 0);
    // Standard input carries the answer. The prompt is expected on standard output, and declining
    // counts as a failure with exit code 1.
    Outcome declined = Reg({"add", "HKCU\\Software\\Ask", "/v", "v", "/d", "new"}, "n\n");
    EXPECT_EQ(declined.exit, 1);
    EXPECT_NE(declined.out.find("Value v exists, overwrite(Yes/No)?"), std::string::npos);
    EXPECT_NE(Reg({"query", "HKCU\\Software\\Ask", "/v", "v"}).out.find("REG_SZ    old"), std::string::npos);

    // The whole word is accepted as well as a single letter, and the run then ends with 0.
    EXPECT_EQ(Reg({"add", "HKCU\\Software\\Ask", "/v", "v", "/d", "new"}, "yes\n").exit, 0);
    EXPECT_NE(Reg({"query", "HKCU\\Software\\Ask", "/v", "v"}).out.find("REG_SZ    new"), std::string::npos);

    EXPECT_EQ(Reg({"delete", "HKCU\\Software\\Ask"}, "").exit, 1);  // no answer: nothing deleted
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Ask"}).exit, 0);
}

TEST_F(RegTool, ChangesAreSeenAcrossProcessesAtOnce) {
    Key key;  // this process holds the hive open the whole time
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Live", &key), 0);
    ASSERT_EQ(Set(key, L"Mine", REG_DWORD, Dword(5)), 0);
    EXPECT_NE(Reg({"query", "HKLM\\Software\\Live", "/v", "Mine"}).out.find("0x5"), std::string::npos);

    // The tool writes from another process, and the handle opened before that must return the new
    // value without being reopened.
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Live", "/v", "Theirs", "/t", "REG_DWORD", "/d", "6", "/f"}).exit, 0);
    EXPECT_EQ(Get(key, L"Theirs"), Dword(6));
    ASSERT_EQ(Reg({"delete", "HKLM\\Software\\Live", "/f"}).exit, 0);
    DWORD size = 0;
    // The handle outlives its key: it reports that the key was deleted, not that the value is
    // missing.
    EXPECT_EQ(RegQueryValueExW(key, L"Mine", nullptr, nullptr, nullptr, &size), Code(ERROR_KEY_DELETED));
}

TEST_F(RegTool, ExportThenImportRestoresEveryValueByteForByte) {
    // 200 bytes written as two digits and a comma take about 600 characters, so the export has to
    // wrap this value over several lines.
    std::string longBinary;
    for (int i = 0; i < 200; ++i) longBinary.push_back(static_cast<char>(i));
    // Each row is a value that a careless text form would lose: quotes and backslashes in names
    // and data, a string without a terminator, a line break inside a string, a REG_DWORD of two
    // bytes, and data with no bytes at all. The last row sits two levels down, so the export must
    // also recurse.
    struct Case {
        const wchar_t* key;
        const wchar_t* name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {L"Software\\Exp", L"", REG_SZ, platform::RegStringBytes(L"default \"quoted\" C:\\dir\\")},
        {L"Software\\Exp", L"Na\"me\\", REG_SZ, platform::RegStringBytes(L"\u00e9t\u00e9 \U0001F600")},
        {L"Software\\Exp", L"Bare", REG_SZ, platform::ToUtf16LE(L"no terminator")},
        {L"Software\\Exp", L"Lines", REG_SZ, platform::RegStringBytes(L"two\r\nlines")},
        {L"Software\\Exp", L"Expand", REG_EXPAND_SZ, platform::RegStringBytes(L"%HOME%\\x")},
        {L"Software\\Exp", L"Multi", REG_MULTI_SZ, platform::ToUtf16LE(std::wstring(L"a\0b\0\0", 5))},
        {L"Software\\Exp", L"Dword", REG_DWORD, Dword(0xDEADBEEF)},
        {L"Software\\Exp", L"OddDword", REG_DWORD, std::string("\x01\x02", 2)},
        {L"Software\\Exp", L"Qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {L"Software\\Exp", L"Long", REG_BINARY, longBinary},
        {L"Software\\Exp", L"None", REG_NONE, std::string()},
        {L"Software\\Exp\\Child\\Grand", L"g", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x02", 4)},
    };
    for (const auto& c : cases) {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, c.key, &key), 0);
        ASSERT_EQ(Set(key, c.name, c.type, c.bytes), 0);
    }
    std::string file = root_.path() + "/exp.reg";
    Outcome exported = Reg({"export", "HKCU\\Software\\Exp", file});
    ASSERT_EQ(exported.exit, 0) << exported.err;

    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 2u);
    // The file starts with the UTF-16 little-endian byte order mark, which the decoding below
    // skips.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::wstring text = platform::FromUtf16LE(bytes.data() + 2, bytes.size() - 2);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(text.rfind(L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Exp]\r\n", 0), 0u);
    EXPECT_NE(text.find(L"\"Dword\"=dword:deadbeef\r\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"\"Na\\\"me\\\\\"=\"\u00e9t\u00e9 \U0001F600\"\r\n"), std::wstring::npos);
    // The number in parentheses is the value type, 2 for REG_EXPAND_SZ. The data begins with '%',
    // which is 25,00 in UTF-16LE.
    EXPECT_NE(text.find(L"\"Expand\"=hex(2):25,00,"), std::wstring::npos);
    // Measures each line without its CRLF; `start` then moves two characters on, past the line
    // break.
    for (size_t start = 0, end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
        EXPECT_LE(end - start, 80u) << "line too long";

    // The tree must be gone before the import, or the comparison below could pass on values that
    // were never removed.
    ASSERT_EQ(Reg({"delete", "HKCU\\Software\\Exp", "/f"}).exit, 0);
    Outcome imported = Reg({"import", file});
    ASSERT_EQ(imported.exit, 0) << imported.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.name));
        Key key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, c.key, 0, KEY_READ, key.out()), 0);
        DWORD type = 0;
        EXPECT_EQ(Get(key, c.name, &type), c.bytes);
        EXPECT_EQ(type, c.type);
    }
}

TEST_F(RegTool, ImportAppliesDeletionsAndRefusesABadFileWhole) {
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Imp\\Old", "/v", "x", "/d", "1", "/f"}).exit, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Imp", "/v", "gone", "/d", "1", "/f"}).exit, 0);
    std::string good = root_.path() + "/good.reg";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the tool reads it. Unlike an export it is plain 8-bit text with bare newlines, and the
    // import must take that too.
    std::ofstream(good) << "Windows Registry Editor Version 5.00\n\n"
                           "; a comment\n"
                           "[-HKEY_LOCAL_MACHINE\\Software\\Imp\\Old]\n\n"
                           "[HKLM\\Software\\Imp]\n"
                           "\"gone\"=-\n"
                           "\"wrapped\"=hex:01,02,\\\n  03\n";
    ASSERT_EQ(Reg({"import", good}).exit, 0);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Imp\\Old"}).exit, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Imp", "/v", "gone"}).exit, 1);
    // The backslash joined the two lines, giving the bytes 01, 02 and 03. Plain hex without a type
    // number means REG_BINARY.
    EXPECT_NE(Reg({"query", "HKLM\\Software\\Imp", "/v", "wrapped"}).out.find("REG_BINARY    010203"),
              std::string::npos);

    std::string bad = root_.path() + "/bad.reg";
    // The second value has nine hex digits where a dword holds eight. The first is valid and comes
    // earlier in the file, so its absence afterwards shows that a bad file is not applied in part.
    std::ofstream(bad) << "Windows Registry Editor Version 5.00\n\n"
                          "[HKLM\\Software\\Imp]\n"
                          "\"first\"=\"would be set\"\n"
                          "\"second\"=dword:123456789\n";
    EXPECT_EQ(Reg({"import", bad}).exit, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Imp", "/v", "first"}).exit, 1);

    std::string rootDelete = root_.path() + "/root.reg";
    // Deleting a root is refused in a file just as on the command line, and the keys under it
    // stay.
    std::ofstream(rootDelete) << "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE]\n";
    EXPECT_EQ(Reg({"import", rootDelete}).exit, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Imp"}).exit, 0);
}

TEST_F(RegTool, AnEmptyHiveFileIsRefusedWithItsNameAndTheFixAndLeftAsItIs) {
    const std::string hive = root_.path() + "/registry/machine.db";
    // Makes the hive file, so that there is something to truncate.
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Kept", "/v", "V", "/d", "x", "/f"}).exit, 0);
    ASSERT_EQ(truncate(hive.c_str(), 0), 0);
    // One reading and one writing command: neither may take the empty file for a new hive and fill
    // it.
    for (std::vector<std::string> args : {std::vector<std::string>{"query", "HKLM\\Software\\Kept"},
                                          {"add", "HKLM\\Software\\New", "/v", "V", "/d", "y", "/f"}}) {
        SCOPED_TRACE(args[0]);
        Outcome run = Reg(args);
        EXPECT_EQ(run.exit, 1);
        EXPECT_EQ(run.err, "ERROR: The registry hive \"" + hive +
                               "\" cannot be read as a hive (the file is empty): restore it from a backup or remove "
                               "it to start with an empty hive, and remove its -wal and -shm files with it.\n");
        std::ifstream file(hive, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "");
    }
}
