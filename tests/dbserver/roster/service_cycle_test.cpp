// TesmiraDbServer as a plain process against a MariaDB server with a master database and
// three vault databases, configured as an administrator would: `reg` for the mail-service
// values, `secret` for the password. The server's general log shows what the service sent.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/utf16.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using vaultfixture::MasterDatabase;
using vaultfixture::SystemInfoRow;
using vaultfixture::VaultDatabase;

const std::string kProgram = TESMIRA_DBSERVER_EXE;
const std::string kReg = TESMIRA_REG_TOOL;
const std::string kSecret = TESMIRA_SECRET_TOOL;
const std::string kMariaDbScript = TESMIRA_MARIADB_SCRIPT;
const std::string kMailServiceKey = "HKLM\\Software\\Veltrano\\Applications\\Stacklyn Enterprise\\MailService";
constexpr char kSecretName[] = "TesmiraSqlLogin";

std::string ReadFile(const std::string& path) { return testsupport::ReadWholeTextFile(path); }

// Counts without overlap, so "aa" occurs twice in "aaaa". The search advances by the length of
// `part`, which therefore must not be empty.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }

// The UTF-16 code units of the text as bytes, low byte first, without a byte order mark or
// terminator: "a" becomes 61 00. PlacesHolding uses it to find wide text in raw files.
std::string Utf16(const std::wstring& text) {
    const std::u16string units = platform::ToUtf16(text);
    std::string bytes;
    for (char16_t u : units) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

// The name as the server logs a USE of it.
std::string UseOf(const std::wstring& database) {
    // A backtick inside the name is doubled, so a`b gives USE `a``b`. The closing backtick keeps a
    // name from matching a longer one that starts with it.
    std::string out = "USE `";
    for (char c : Utf8(database)) {
        out += c;
        if (c == '`') out += '`';
    }
    return out + "`";
}

// How often the database's version was tested: its selection followed, on the next line of
// the general log, by the version query. (The mail jobs select a supported database too.)
size_t VersionTests(const std::string& log, const std::wstring& database) {
    const std::string use = UseOf(database);
    size_t n = 0;
    for (size_t at = log.find(use); at != std::string::npos; at = log.find(use, at + use.size())) {
        // Without a line end the selection is the last thing logged, so no query can follow it
        // yet.
        const size_t next = log.find('\n', at);
        if (next == std::string::npos) break;
        // Takes just the one line after the selection. If that line has no end yet, the computed
        // length is huge and substr stops at the end of the log.
        if (log.substr(next + 1, log.find('\n', next + 1) - next - 1).find("SELECT Version FROM SystemInfo") !=
            std::string::npos)
            ++n;
    }
    return n;
}

// Runs `command` through the shell; a failure names the command, its exit code and what it
// wrote to standard error.
testing::AssertionResult Shell(const std::string& command) {
    // The order of the redirections matters: standard error goes to the pipe first, then standard
    // output alone is discarded. Reversed, both would be discarded and a failure would have no
    // text.
    FILE* pipe = popen((command + " 2>&1 >/dev/null").c_str(), "r");
    if (!pipe) return testing::AssertionFailure() << "cannot run " << command;
    std::string errors;
    char buffer[4096];
    // Reads until each holder of the pipe's writing end has closed it, so a process the command
    // leaves running must not keep this standard error open, or the call would wait for it.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) errors.append(buffer, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << command;
    if (WIFEXITED(status))
        failure << " exited with " << WEXITSTATUS(status);
    else
        failure << " did not exit normally (status " << status << ")";
    return failure << ", standard error:\n" << errors;
}

// Runs `command` with `input` on its standard input (so that a secret never shows on a
// command line).
int ShellWithInput(const std::string& command, const std::string& input) {
    FILE* pipe = popen((command + " >/dev/null 2>&1").c_str(), "w");
    if (!pipe) return -1;
    fwrite(input.data(), 1, input.size(), pipe);
    // pclose closes the pipe before it waits, which is how the command sees the end of its input.
    // The result is -1 when the command could not be started or did not exit normally.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text) {
    std::string out = "'";
    // Inside single quotes the shell takes everything literally except the quote itself, so that
    // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The program started bare, with standard output and standard error going to files.
class ServiceCycleTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/tesmira-cycle-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        serverDir_ = folder;
        ASSERT_TRUE(Shell(kMariaDbScript + " start " + Quote(serverDir_)));
        // The fixture helpers and the service both reach this server.
        setenv("TESMIRA_MARIADB_DIR", serverDir_.c_str(), 1);
        // Asked for only after the environment variable names the new server's folder.
        const auto& server = testsupport::MariaDbServer::Get();
        generalLog_ = serverDir_ + "/general.log";
        out_ = serverDir_ + "/service.out";
        err_ = serverDir_ + "/service.err";

        ASSERT_TRUE(Shell(kProgram + " -RegServer"));
        SetString("Server", Utf8(server.server()));
        SetString("User", Utf8(server.user()));
        // The registry holds the name of the secret, not the password, which SetPassword hands to
        // the secret tool. A password stored here would be found by PlacesHolding.
        SetString("Password", kSecretName);
        SetString("SqlDialect", "MariaDB");
        SetString("OdbcDriver", Utf8(testsupport::MariaDbServer::kDriver));
        // The shortest intervals used here let several refreshes fit into the 60 seconds the tests
        // wait.
        for (const char* interval : {"PollInterval", "EventPollInterval", "CheckVaultsInterval"}) SetDword(interval, 1);
        // Two tries explain the "Tried 2/2 times" message and why the broken database is left out
        // at the third refresh.
        SetDword("RetryCount", 2);
        SetDword("Log", 1);
    }

    // Runs after the test body, whose database objects are local and so are destroyed while the
    // server is still up. It also runs when SetUp fails.
    void TearDown() override {
        Shell(kMariaDbScript + " stop " + Quote(serverDir_));
        std::filesystem::remove_all(serverDir_);
    }

    void SetString(const std::string& name, const std::string& value) {
        // A failed assertion returns from this helper only, not from its caller. A failure during
        // SetUp still keeps the test body from running.
        ASSERT_TRUE(Shell(kReg + " add " + Quote(kMailServiceKey) + " /v " + name + " /t REG_SZ /d " + Quote(value) + " /f"));
    }
    void SetDword(const std::string& name, int value) {
        ASSERT_TRUE(Shell(kReg + " add " + Quote(kMailServiceKey) + " /v " + name + " /t REG_DWORD /d " +
                          std::to_string(value) + " /f"));
    }
    void SetPassword(const std::wstring& password) {
        ASSERT_EQ(ShellWithInput(kSecret + " set " + kSecretName, Utf8(password)), 0);
    }
    void StartGeneralLog(const MasterDatabase& master) {
        // The file is named before logging is switched on, so that the first logged statements
        // already go there. Call this after the databases are created, or the fixture's own
        // statements would be counted with the service's.
        master.Execute(L"SET GLOBAL general_log_file = " + vaultfixture::Quoted(platform::FromUtf8(generalLog_)));
        master.Execute(L"SET GLOBAL general_log = 1");
    }

    // Where `text` occurs in what the service and the server wrote: its output, the general
    // log and every file under the machine root (registry hives, trace, secrets).
    std::vector<std::string> PlacesHolding(const std::wstring& text) const {
        // Returns paths instead of a yes or no, so that a failed comparison with the empty list
        // prints the files concerned.
        std::vector<std::string> places;
        std::vector<std::string> files = {out_, err_, generalLog_};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
            if (entry.is_regular_file()) files.push_back(entry.path().string());
        for (const std::string& file : files) {
            const std::string bytes = ReadFile(file);
            // Both encodings are searched, because a file may hold the text as UTF-8 or as wide
            // characters. Text stored in some other encoding is not detected.
            if (bytes.find(Utf8(text)) != std::string::npos || bytes.find(Utf16(text)) != std::string::npos)
                places.push_back(file);
        }
        return places;
    }

    std::string TracePath() const { return root_.path() + "/log/DbServerLog.txt"; }

    // Constructed with the fixture, before SetUp runs the tools whose registry hives and secrets
    // end up under it.
    testsupport::TempRoot root_;
    std::string serverDir_, generalLog_, out_, err_;
};

// Sets up one database of each kind: version 3400 is supported, 3500 is refused, and the one
// without a version row fails its test. How often the log shows each being selected, compared with
// the number of refreshes, tells how the service treated it.
TEST_F(ServiceCycleTest, EachCycleWalksTheVaultDatabasesOfTheMasterDatabase) {
    MasterDatabase master;
    VaultDatabase current(vaultfixture::kAwkwardStem, SystemInfoRow{3400, 0, L"0"});
    VaultDatabase newer(L"newer", SystemInfoRow{3500, 0, L"0"});
    VaultDatabase broken(L"broken", std::nullopt);
    master.AddVault(current.name());
    master.AddVault(newer.name());
    master.AddVault(broken.name());
    const std::wstring password = testsupport::MariaDbServer::Get().password();
    SetPassword(password);
    StartGeneralLog(master);

    std::string log;
    {
        testsupport::ChildProcess service(kProgram, {}, out_, err_);
        // The broken database is tested at two refreshes, left out at the third and tested
        // again at the fourth.
        ASSERT_TRUE(Eventually([&] {
            // An early exit of the service also ends the wait, and the next assertion then shows
            // its output instead of letting 60 seconds pass.
            return !service.Running() || Count(ReadFile(generalLog_), UseOf(broken.name())) >= 3;
        }, 60s, 50ms)) << ReadFile(out_);
        ASSERT_TRUE(service.Running()) << ReadFile(out_) << ReadFile(err_);
        // Zero means the service handled the signal and ended by itself; a process killed by a
        // signal would give another value.
        EXPECT_EQ(service.Stop(SIGTERM), 0) << ReadFile(err_);
        // Read after the service has ended but before the fixture databases are destroyed, so
        // their cleanup does not appear in the counts.
        log = ReadFile(generalLog_);
    }

    EXPECT_NE(log.find("USE TesmiraMasterDb"), std::string::npos) << log;
    EXPECT_NE(log.find("SELECT DatabaseName FROM FileVaults"), std::string::npos);
    EXPECT_NE(log.find("SELECT Version FROM SystemInfo"), std::string::npos);
    const size_t refreshes = Count(log, "USE TesmiraMasterDb");
    EXPECT_GE(refreshes, 4u);
    // Plain selections cannot be counted here, since the mail jobs select this database as well;
    // only those followed by the version query count.
    EXPECT_EQ(VersionTests(log, current.name()), 1u) << "a supported database is tested once";
    EXPECT_EQ(Count(log, UseOf(newer.name())), refreshes) << "a refused version is tested at every refresh";
    // With four refreshes this means three selections. The difference of one holds because the
    // service is stopped soon after the third selection, before another refresh leaves the
    // database out.
    EXPECT_EQ(Count(log, UseOf(broken.name())), refreshes - 1) << "one refresh without a test";

    const std::string output = ReadFile(out_);
    // rfind with position 0 matches only at the start, so nothing may be printed before this line.
    EXPECT_EQ(output.rfind("Service started\n", 0), 0u) << output;
    EXPECT_NE(output.find("Error experienced in connection with database '" + Utf8(broken.name()) +
                          "'.\nTried 2/2 times.\n"),
              std::string::npos)
        << output;
    // This word introduces a failed connection to the server, as the next test expects; a broken
    // vault database must not be reported that way.
    EXPECT_EQ(output.find("Failed:"), std::string::npos) << output;
    EXPECT_NE(ReadFile(TracePath()).find("'" + Utf8(current.name()) + "' vault is supported by the"),
              std::string::npos);
    EXPECT_EQ(PlacesHolding(password), std::vector<std::string>());
}

// The service has to keep trying, as the trace shows, while its output reports the failure only
// once.
TEST_F(ServiceCycleTest, AWrongPasswordIsReportedOnceAndShownNowhere) {
    MasterDatabase master;
    // The characters ; } and = have a meaning in ODBC connection strings, so the password also
    // exercises their escaping. The rest is the real password from its fourth character on.
    const std::wstring wrong = L"Wrong;pw}=" + testsupport::MariaDbServer::Get().password().substr(3);
    SetPassword(wrong);
    StartGeneralLog(master);
    {
        testsupport::ChildProcess service(kProgram, {}, out_, err_);
        ASSERT_TRUE(Eventually([&] {
            // Three attempts are awaited, so that a message repeated at each attempt would show up
            // in the count below.
            return !service.Running() || Count(ReadFile(TracePath()), "Verifying connection") >= 3;
        }, 60s, 50ms)) << ReadFile(out_);
        ASSERT_TRUE(service.Running()) << ReadFile(out_) << ReadFile(err_);
        EXPECT_EQ(service.Stop(SIGTERM), 0) << ReadFile(err_);
    }
    const std::string output = ReadFile(out_);
    EXPECT_EQ(Count(output, "Failed:"), 1u) << output;
    EXPECT_NE(output.find("Connect to server '" + Utf8(testsupport::MariaDbServer::Get().server()) +
                          "' \n\nFailed:\nLogin failed because of an invalid user name or password.\n"),
              std::string::npos)
        << output;
    // The login is refused before any database can be selected.
    EXPECT_EQ(ReadFile(generalLog_).find("USE TesmiraMasterDb"), std::string::npos);
    EXPECT_EQ(PlacesHolding(wrong), std::vector<std::string>());
    // Only the wrong password was stored for the service, so the real one must not turn up in
    // these files either.
    EXPECT_EQ(PlacesHolding(testsupport::MariaDbServer::Get().password()), std::vector<std::string>());
}

}  // namespace
