/*
 * Keeps an ordered roster of vault databases and decides at each refresh which of them to test
 * again. One mvRefresh reads the list and wraps the connection's version check as a tester; the
 * other updates the roster with whatever tester it is given. Job failures take another path:
 * mvOnJobFailed stamps the record, and mbIsPaused holds the database back until the pause has run
 * out.
 */
#include "dbserver/roster/tesmira_databases.h"

#include <climits>
#include <cwchar>
#include <set>

#include "dbserver/service/service_module.h"
#include "dbserver/trace/trace_log.h"
#include "dbserver/vaultdb/sql_server_connection.h"
#include "foundation/registry/product.h"
#include "foundation/registry/registry.h"
#include "platform/sync/system_time.h"

namespace {

constexpr int kDefaultRetryCount = 5;
constexpr DWORD kDefaultDbPause = 5;
constexpr uint64_t kMsPerMinute = 60 * 1000;

std::wstring Wide(const CString& text) { return std::wstring(text.GetString(), text.GetLength()); }

}  // namespace

int ReadRetryCount() {
    Registry key;
    DWORD value = 0;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_ALL_ACCESS, 1) || !key.mbReadDword(L"RetryCount", value) ||
        value == 0)
        return kDefaultRetryCount;
    // Without the clamp a value above INT_MAX could turn negative, and every failed database would
    // count as out of tries.
    return value > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

DWORD ReadDbPause() {
    Registry key;
    DWORD value = kDefaultDbPause;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kMailServiceKeyPath, KEY_QUERY_VALUE, 0) || !key.mbReadDword(L"DbPause", value))
        return kDefaultDbPause;
    // A stored 0 is returned as it is and means no pause at all.
    return value;
}

bool CollectDbName(std::vector<std::wstring>* names, const wchar_t* database) {
    if (names && database) names->push_back(database);
    // False would be taken by mvForEachDb as a failed job and pause the database.
    return true;
}

bool TesmiraDatabases::NameOrder::operator()(const CString& a, const CString& b) const {
    // Names that differ only in case are separate entries, "Vault" before "vault".
    return std::wcscmp(a.GetString(), b.GetString()) < 0;
}

bool TesmiraDatabases::SqlDb::mbIsPaused() {
    if (!failed) return false;
    const uint64_t now = GetTickCount64();
    // The product is 64-bit: 5 minutes give 300000 ms, while 71583 minutes or more would overflow
    // 32 bits.
    const uint64_t pause = static_cast<uint64_t>(ReadDbPause()) * kMsPerMinute;
    if (now - failureTime < pause) return true;
    failed = false;
    return false;
}

TesmiraDatabases::TesmiraDatabases() : retryCount_(ReadRetryCount()) {}

void TesmiraDatabases::mvRefresh(SqlServerConnection& sql) {
    std::vector<CString> listed;
    sql.mvGetVaultDbs(listed);
    mvRefresh(listed, [&sql](const CString& database) {
        TestResult result;
        result.supported = sql.mbIsSupported(database, &result.wrongVersion, &result.error);
        return result;
    });
}

void TesmiraDatabases::mvRefresh(const std::vector<CString>& listed, const Tester& test) {
    std::set<CString, NameOrder> seen;
    for (const CString& name : listed) {
        seen.insert(name);
        LONG failures = 0;
        if (auto it = roster_.find(name); it != roster_.end()) {
            failures = it->second.testFailures;
            // A record that passed its last test is kept as it is, including a running pause after
            // a job failure.
            if (!it->second.wrongVersion && failures <= 0) continue;
            roster_.erase(it);
            // With a RetryCount of 5, five refreshes with failed tests bring the count to 5. The
            // sixth logs the event and leaves the database out; the seventh finds no record and
            // tests it as new.
            if (failures >= retryCount_) {
                g_Module.LogEvent(L"Error experienced in connection with database '%s'.\nTried %d/%d times.\n",
                                  name.GetString(), static_cast<int>(failures), retryCount_);
                continue;
            }
        }
        const TestResult result = test(name);
        SqlDb db;
        db.supported = result.supported;
        db.wrongVersion = result.wrongVersion;
        // Any test that ends without an error resets the count, even one that refuses the version;
        // wrongVersion alone then causes the next test.
        db.testFailures = result.error ? failures + 1 : 0;
        roster_.emplace(name, db);
    }
    // Drops the databases that are no longer listed; an empty list empties the roster.
    for (auto it = roster_.begin(); it != roster_.end();) {
        if (seen.count(it->first))
            ++it;
        else
            it = roster_.erase(it);
    }
    mvTraceDatabases();
}

void TesmiraDatabases::mvOnJobFailed(const CString& name, SqlDb& db) {
    db.failed = true;
    // Only the time of failure is stored, not the end of the pause, so a later change of DbPause
    // still counts.
    db.failureTime = GetTickCount64();
    g_Module.LogEvent(L"Error experienced in connection with database '%s'.\nWill try again in %d minutes.\n",
                      name.GetString(), static_cast<int>(ReadDbPause()));
}

void TesmiraDatabases::mvTraceDatabases() const {
    if (!IsTraceOn()) return;
    TraceWithoutTime(L"***** databases *****\n");
    const std::wstring supportedBy =
        L" vault is supported by the " + Wide(GetProductDisplayName(kDefaultProductDisplayName)) + L" 34.0 Database Server Service";
    for (const auto& [name, db] : roster_) Trace(L"'" + Wide(name) + L"'" + (db.supported ? supportedBy : L"") + L"\n");
    TraceWithoutTime(L"***** databases *****\n");
}
