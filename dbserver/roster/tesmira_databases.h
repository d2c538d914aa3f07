#pragma once
// The roster of the vault databases of one database server, and the job runner over them.
//
// At each refresh the master database's list decides which databases are known; a database is
// tested (its version read) when it is new, of a refused version, or its last test failed. A
// database whose tests failed RetryCount times in a row is left out of one refresh (with an
// information event) and then tested again from the start. Only databases whose version is
// supported run jobs; a database on which a job fails is paused for DbPause minutes for every
// job, measured on the monotonic clock, so that a wall clock set back or forward changes no
// pause.
//
// The roster is ordered by ordinal, case-sensitive comparison of the names, and jobs run over
// the databases in that order. The roster, its records and the runner are used by the main
// mail thread only. Nothing here catches a job's exception: it leaves the runner.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

class SqlServerConnection;

// The mail-service value RetryCount (the key is made when missing); 5 when the value cannot be
// read or is 0.
int ReadRetryCount();
// The mail-service value DbPause in minutes, alone; 5 when it cannot be read.
DWORD ReadDbPause();

// The job that collects the runnable databases' names: appends `database`; always true.
bool CollectDbName(std::vector<std::wstring>* names, const wchar_t* database);

class TesmiraDatabases {
public:
    // What the roster knows of one vault database.
    struct SqlDb {
        virtual ~SqlDb() = default;

        // Whether the database waits out the pause after a job failure. DbPause is read at each
        // call, so a changed value applies at once; once the pause is over `failed` is cleared.
        bool mbIsPaused();

        bool supported = false;     // the last test accepted the version: jobs run on it
        bool wrongVersion = false;  // the last test read the version and refused it
        bool failed = false;        // a job failed and the pause may not be over
        uint64_t failureTime = 0;   // monotonic milliseconds of the last job failure
        LONG testFailures = 0;      // failed tests in a row
    };

    struct TestResult {
        bool supported = false;
        bool wrongVersion = false;
        bool error = false;
    };
    // Tests one database, as SqlServerConnection::mbIsSupported does.
    using Tester = std::function<TestResult(const CString& database)>;

    struct NameOrder {
        bool operator()(const CString& a, const CString& b) const;
    };
    using Roster = std::map<CString, SqlDb, NameOrder>;

    // An empty roster; RetryCount is read now, once.
    TesmiraDatabases();
    virtual ~TesmiraDatabases() = default;

    // Rebuilds the roster from the master database's list, testing through `sql`.
    void mvRefresh(SqlServerConnection& sql);
    // The same over a list already read and any tester.
    void mvRefresh(const std::vector<CString>& listed, const Tester& test);

    // Calls `job(name)` (a bool(const wchar_t*)) for every supported database that is not
    // paused, in roster order. A job that returns false pauses its database (information
    // event with DbPause).
    template <class Job>
    void mvForEachDb(Job&& job) {
        for (auto& [name, db] : roster_) {
            if (!db.supported || db.mbIsPaused()) continue;
            if (!job(name.GetString())) mvOnJobFailed(name, db);
        }
    }

    // Writes the roster to the trace while the trace is on.
    void mvTraceDatabases() const;

    const Roster& moRoster() const { return roster_; }
    int miRetryCount() const { return retryCount_; }

private:
    void mvOnJobFailed(const CString& name, SqlDb& db);

    Roster roster_;
    int retryCount_;
};
