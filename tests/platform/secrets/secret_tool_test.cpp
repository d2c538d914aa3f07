// Runs the built `secret` tool as an administrator would.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/utf16.h"
#include "platform/secrets/lsa.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// Starts the built program in a child process, hands it a secret through a pipe and judges the
// outcome from outside: the exit code, the printed text, the files in the root's secrets folder
// and the value that the LSA calls give back. Writing goes through RunTool and reading through
// Retrieve, which runs in the test process, so a value has to cross from one process to the other
// by way of the store. The root has to be made before either is used, as both work on the store
// below it.
struct Result {
    int exitCode;
    std::string output;  // standard output and standard error together
};

// Runs the tool with `input` on its standard input (a pipe, not a terminal).
Result RunTool(std::vector<std::string> args, const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // The child has to drop its own copy of the write end, or its standard input would never
        // reach the end.
        close(in[1]);
        close(out[0]);
        std::vector<char*> argv{const_cast<char*>(SECRET_TOOL)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(SECRET_TOOL, argv.data());
        // Reached only when execv fails. _exit leaves the copied test process without running its
        // exit handlers, and 127 differs from the 0 and 1 that the tests expect.
        _exit(127);
    }
    close(in[0]);
    // While this copy stayed open, the read loop below would wait for ever, even after the child
    // had ended.
    close(out[1]);
    // The whole input goes in before any output is read, so it has to be small enough for the pipe
    // to hold.
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    Result r{-1, {}};
    char buffer[4096];
    // Read to the end before waitpid: a child blocked on a full output pipe would not exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

NTSTATUS Retrieve(const std::wstring& name, std::wstring* value) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_GET_PRIVATE_INFORMATION, &policy);
    if (!NT_SUCCESS(status)) return status;
    USHORT length = static_cast<USHORT>(platform::LsaStringByteLength(name));
    // The length leaves out the terminator; the maximum length adds two bytes for it.
    LSA_UNICODE_STRING key{length, static_cast<USHORT>(length + 2), const_cast<wchar_t*>(name.c_str())};
    PLSA_UNICODE_STRING data = nullptr;
    status = LsaRetrievePrivateData(policy, &key, &data);
    if (NT_SUCCESS(status)) {
        // The text is taken out before the memory is freed. On failure `value` keeps what the
        // caller put there.
        platform::LsaStringText(*data, value);
        LsaFreeMemory(data);
    }
    LsaClose(policy);
    return status;
}

std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, so callers check for that first.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

const char kName[] = "9F1C2D3E-4B5A-6978-8A9B-0C1D2E3F4A5B";

}  // namespace

TEST(SecretTool, SetStoresTheValueEncryptedInPrivateFilesAndPrintsNoValue) {
    testsupport::TempRoot root;
    const std::string value = "S3cr\xC3\xA9t value";  // UTF-8, as typed
    Result r = RunTool({"set", kName}, value + "\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find(value), std::string::npos);

    std::wstring back;
    ASSERT_EQ(Retrieve(platform::FromUtf8(kName), &back), STATUS_SUCCESS);
    EXPECT_EQ(back, platform::FromUtf8(value));  // one trailing newline dropped

    const std::string folder = root.path() + "/secrets";
    const std::string raw = ReadRaw(folder + "/9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b");
    ASSERT_FALSE(raw.empty());
    // The plain text could lie in the file as UTF-8 or as UTF-16, so both forms are searched for.
    EXPECT_EQ(raw.find(value), std::string::npos);
    EXPECT_EQ(raw.find(platform::ToUtf16LE(platform::FromUtf8(value))), std::string::npos);
    EXPECT_EQ(ModeOf(folder), 0700u);
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
}

TEST(SecretTool, OnlyOneTrailingNewlineIsDropped) {
    testsupport::TempRoot root;
    // "v\r\n" loses both characters as one newline, while "v\n\n" keeps its first. Empty input is
    // a value too: it is stored and read back with success.
    const struct {
        std::string input;
        std::wstring stored;
    } cases[] = {{"v", L"v"}, {"v\r\n", L"v"}, {"v\n\n", L"v\n"}, {"\n", L""}, {"", L""}, {"a\nb", L"a\nb"}};
    for (const auto& c : cases) {
        ASSERT_EQ(RunTool({"set", "plain-name"}, c.input).exitCode, 0);
        // A call that succeeded without writing would leave "unset" here and fail the two empty
        // cases.
        std::wstring back = L"unset";
        ASSERT_EQ(Retrieve(L"plain-name", &back), STATUS_SUCCESS);
        EXPECT_EQ(back, c.stored) << c.input;
    }
}

TEST(SecretTool, DeleteRemovesTheSecret) {
    testsupport::TempRoot root;
    ASSERT_EQ(RunTool({"set", kName}, "value").exitCode, 0);
    EXPECT_EQ(RunTool({"delete", kName}, "").exitCode, 0);
    std::wstring back;
    EXPECT_EQ(Retrieve(platform::FromUtf8(kName), &back), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root.path() + "/secrets/9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b"));
    Result again = RunTool({"delete", kName}, "");
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.output.find("no secret"), std::string::npos) << again.output;
}

TEST(SecretTool, BadNamesAndUsageAreRefused) {
    testsupport::TempRoot root;
    for (const char* name : {".hidden", "../escape", "a/b", "", "{not-a-guid}", "sp ace"}) {
        Result r = RunTool({"set", name}, "value");
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_NE(r.output.find("invalid secret name"), std::string::npos) << r.output;
        EXPECT_EQ(RunTool({"delete", name}, "").exitCode, 1) << name;
    }
    // Taken from the secrets folder, "../escape" would land here.
    EXPECT_FALSE(fs::exists(root.path() + "/escape"));
    EXPECT_EQ(RunTool({}, "").exitCode, 1);
    EXPECT_EQ(RunTool({"get", kName}, "").exitCode, 1);
    EXPECT_EQ(RunTool({"set"}, "").exitCode, 1);
    EXPECT_EQ(RunTool({"set", kName, "value-on-the-command-line"}, "").exitCode, 1);

    // Bytes that are not UTF-8 would be stored changed: refused, nothing stored.
    EXPECT_EQ(RunTool({"set", kName}, "bad\xFF").exitCode, 1);
    // Covers the refused value on the command line as well, since it used the same name.
    std::wstring back;
    EXPECT_EQ(Retrieve(platform::FromUtf8(kName), &back), STATUS_OBJECT_NAME_NOT_FOUND);
}
