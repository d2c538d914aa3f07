// One card-list pass over 100 vault databases with 10 lists each, through the service's
// card-list updater (the first hand-over: every list read, every query run, every database
// written), against one run of the mariadb client sending the same statements, with the
// values as literals, to the same server. Prints each round's times and the median ratio.
// Run by scripts/bench-cardlists; a measurement, not a test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/cardlist/card_list_updater.h"
#include "platform/core/utf16.h"
#include "tests/dbserver/workers/host/fake_worker_host.h"
#include "tests/fixtures/sql/card_list_fixture.h"
#include "tests/fixtures/sql/vault_fixture.h"
#include "tests/support/temp_root.h"

// Declared by hand because POSIX leaves this to the program; the spawned client gets the same
// environment as the benchmark.
extern char** environ;

namespace {

constexpr int kVaults = 100;
// The client's DELETE spells out the list ids 1 to 10, so a change here needs that statement
// changed as well.
constexpr int kLists = 10;
constexpr int kItems = 20;
// An odd count gives a true median: 5 / 2 is 2, the third of the five sorted ratios.
constexpr int kRounds = 5;
constexpr wchar_t kQuery[] = L"SELECT Name FROM Items ORDER BY Seq";

using Clock = std::chrono::steady_clock;
using testsupport::MariaDbServer;

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }
// Quotes a database name for SQL by doubling each backtick, so a`b becomes `a``b`. Going byte by
// byte is enough, since no byte of a multi-byte UTF-8 character equals a backtick.
std::string Ident(const std::wstring& name) {
    std::string out = "`";
    for (char c : Utf8(name)) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
}

// The statements the card-list procedures send in one first pass, in their order.
std::string ClientScript(const std::vector<std::unique_ptr<testsupport::ScratchDatabase>>& vaults,
                         const std::wstring& source) {
    // The mode is set once because the client sends the whole script over one connection, and a
    // session setting lasts as long as that.
    std::string sql = "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES');\n";
    for (const auto& vault : vaults) {
        const std::string use = "USE " + Ident(vault->name()) + ";\n";
        // FOR UPDATE holds its row locks until COMMIT, which is why autocommit is switched off
        // around each read and on again afterwards.
        sql += use + "SET autocommit = 0;\nSELECT Id, Name, Type, Query, SourceServer, SourceDatabase, SourceUser, "
                     "SourcePassword, RefreshType, RefreshTime, RegistryKey, Changed FROM CardLists ORDER BY Id FOR "
                     "UPDATE;\nCOMMIT;\nSET autocommit = 1;\n";
        sql += use + "SET autocommit = 0;\nSELECT Id FROM CardLists WHERE Type = 2 ORDER BY Id FOR UPDATE;\nCOMMIT;\n"
                     "SET autocommit = 1;\n";
    }
    // The source queries are the same for every vault; the outer loop only repeats them, giving
    // 100 * 10 = 1000 queries.
    for (const auto& vault : vaults) {
        (void)vault;
        for (int list = 0; list < kLists; ++list)
            sql += "USE " + Ident(source) + ";\n" + Utf8(kQuery) + ";\n";
    }
    for (const auto& vault : vaults) {
        const std::string use = "USE " + Ident(vault->name()) + ";\n";
        // The locking read, the DELETE and the INSERT share one transaction, so a vault's old
        // values and its new ones change places at a single COMMIT.
        sql += use + "SET autocommit = 0;\nSELECT Id FROM CardLists WHERE Type = 2 ORDER BY Id FOR UPDATE;\n";
        sql += use + "DELETE FROM CardListValues WHERE ListId IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10);\n";
        // One INSERT carries all 10 * 20 = 200 rows of a vault. Every tuple but the first is
        // preceded by a comma, and the values match those in the source's Items table.
        sql += use + "INSERT INTO CardListValues (ListId, SortOrder, Value) VALUES ";
        for (int list = 1; list <= kLists; ++list)
            for (int item = 1; item <= kItems; ++item)
                sql += (list == 1 && item == 1 ? "" : ", ") + std::string("(") + std::to_string(list) + ", " +
                       std::to_string(item) + ", 'Item " + std::to_string(item) + "')";
        sql += ";\nCOMMIT;\nSET autocommit = 1;\n";
    }
    return sql;
}

// Runs the client to its end with the script as standard input and its output discarded. Returns
// the client's exit code, or -1 if it could not be started or did not exit normally.
int RunClient(const std::string& options, const std::string& script) {
    const auto& server = MariaDbServer::Get();
    const std::string port = "--port=" + std::to_string(server.port());
    const std::string extra = "--defaults-extra-file=" + options;
    // The client accepts --defaults-extra-file only ahead of its other options. The array borrows
    // the text of extra and port, which therefore have to outlive the spawn.
    const char* argv[] = {"mariadb", extra.c_str(), "--protocol=tcp", "--host=127.0.0.1", port.c_str(), "--batch",
                          "--silent", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "mariadb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times one pass on the calling thread; no updater thread is started. Each call makes a new
// updater, so every round is a first hand-over with no lists or connections left from the round
// before. Creating and releasing it stay outside the measured time.
double ServicePass(const std::vector<std::wstring>& names) {
    auto* updater = new CardListUpdater;
    updater->mvAddRef();
    const auto& server = MariaDbServer::Get();
    const auto begun = Clock::now();
    // The login names no database, as the vaults are passed separately in names.
    updater->mbSetJob(DbConnectionInfo(server.server(), L"", server.user(), server.password()), names, 0);
    // The reload has to come before the refresh, which works on the lists it has read.
    updater->mvReloadLists(true);
    updater->mvRefresh();
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    updater->mvRelease();
    return seconds;
}

}  // namespace

int main() {
    testsupport::TempRoot root;
    testsupport::FakeWorkerHost host;
    const auto& server = MariaDbServer::Get();
    vaultfixture::UseMariaDbDialect();

    testsupport::ScratchDatabase source(L"bench_source");
    source.Execute(L"CREATE TABLE Items (Seq INT PRIMARY KEY, Name VARCHAR(100) NOT NULL)");
    std::wstring rows;
    for (int item = 1; item <= kItems; ++item)
        rows += (item > 1 ? L", (" : L"(") + std::to_wstring(item) + L", 'Item " + std::to_wstring(item) + L"')";
    source.Execute(L"INSERT INTO Items VALUES " + rows);

    // The pointers keep each scratch database in existence until main ends, while the vector may
    // move its own storage as it grows.
    std::vector<std::unique_ptr<testsupport::ScratchDatabase>> vaults;
    std::vector<std::wstring> names;
    for (int v = 0; v < kVaults; ++v) {
        vaults.push_back(std::make_unique<testsupport::ScratchDatabase>(L"bench_vault"));
        vaultfixture::AddCardListTables(*vaults.back());
        for (int id = 1; id <= kLists; ++id) {
            vaultfixture::CardListRow list;
            list.id = id;
            list.name = L"List " + std::to_wstring(id);
            list.query = kQuery;
            list.server = server.server();
            list.database = source.name();
            list.user = server.user();
            list.password = server.password();
            // The rows are not flagged as changed, so the pass depends on the full reload asked
            // for in ServicePass to read them.
            list.changed = 0;
            vaultfixture::InsertCardList(*vaults.back(), list);
        }
        names.push_back(vaults.back()->name());
    }

    // Handing the login over in an option file keeps the password out of the client's argument
    // list.
    const std::string options = root.path() + "/client.cnf";
    {
        std::string password = Utf8(server.password());
        std::string quoted;
        // Inside the quoted option value a backslash starts an escape, so quotes and backslashes
        // get one in front: a"b is written as a\"b.
        for (char c : password) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a client opens it.
        std::ofstream(options) << "[client]\nuser=" << Utf8(server.user()) << "\npassword=\"" << quoted << "\"\n";
    }
    const std::string script = root.path() + "/pass.sql";
    // The script is built once, ahead of the rounds, so the client's time does not include putting
    // it together.
    std::ofstream(script) << ClientScript(vaults, source.name());

    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        double service = 0, client = 0;
        auto runClient = [&] {
            // The client's time includes starting the process and connecting. A failed run is
            // reported, but its time still enters the ratio.
            const auto begun = Clock::now();
            if (RunClient(options, script) != 0) std::fprintf(stderr, "the mariadb client failed\n");
            client = std::chrono::duration<double>(Clock::now() - begun).count();
        };
        // Each side goes first in every other round.
        if (round % 2) runClient();
        service = ServicePass(names);
        if (round % 2 == 0) runClient();
        // A ratio above 1 means that the service took longer than the client.
        ratios.push_back(service / client);
        std::printf("round %d: service %.3f s, mariadb client %.3f s, ratio %.2f\n", round + 1, service, client,
                    ratios.back());
    }
    // A sample is checked, list 10 of the first vault, which should hold 20 values. Errors the
    // host collected in any round are reported too, but the exit code stays 0.
    const auto values = vaultfixture::CardListValues(*vaults.front(), kLists);
    if (values.size() != static_cast<size_t>(kItems) || !host.errors().empty())
        std::fprintf(stderr, "the pass did not fill the lists as expected\n");
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio %.2f (rounds %.2f to %.2f)\n", ratios[kRounds / 2], ratios.front(), ratios.back());
    return 0;
}
