/*
 * Gives tests a shared MariaDB server and separate databases on it, through ODBC.
 * MariaDbServer::Get loads the login data once and sets the driver manager's environment; the
 * ScratchDatabase constructor calls it before its first ODBC call. Each ScratchDatabase then holds
 * its own environment and connection handle, over which Execute and QueryValue run with a fresh
 * statement handle per call. Text is wide on the outside and converted to UTF-16 for the driver.
 */
#include "tests/support/mariadb_server.h"

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "platform/core/utf16.h"

namespace testsupport {

namespace {

std::wstring Wide(const std::string& utf8) { return platform::FromUtf8(utf8); }

std::u16string Units(std::wstring_view text) { return platform::ToUtf16(text); }

// The cast relies on SQLWCHAR being as wide as char16_t. The result points into the given string,
// which has to outlive the ODBC call.
SQLWCHAR* Sql(std::u16string& units) { return reinterpret_cast<SQLWCHAR*>(units.data()); }

// `value` between `open` and `close`, each `close` inside it doubled: a connection-string
// value in braces, a database name in backticks.
std::wstring Enclosed(std::wstring_view value, wchar_t open, wchar_t close) {
    // Only the closing character needs doubling: a}b in braces becomes {a}}b}, so the inner brace
    // does not end the value.
    std::wstring out(1, open);
    for (wchar_t c : value) {
        out += c;
        if (c == close) out += close;
    }
    return out + close;
}

std::wstring Braced(std::wstring_view value) { return Enclosed(value, L'{', L'}'); }

// Reads the first diagnostic record only. The handle must still be allocated, so callers fetch
// this text before they free it.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    SQLWCHAR state[6] = {};
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message, 1024, &length)))
        return "(no diagnostics)";
    auto text = [](const SQLWCHAR* p) {
        std::u16string u;
        while (*p) u.push_back(static_cast<char16_t>(*p++));
        return platform::ToUtf8(platform::FromUtf16(u));
    };
    return text(state) + " " + text(message);
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        throw std::runtime_error(what + ": " + Diagnostics(type, handle));
}

std::string Utf8(std::wstring_view text) { return platform::ToUtf8(text); }

std::wstring Backticked(std::wstring_view name) { return Enclosed(name, L'`', L'`'); }

}  // namespace

const MariaDbServer& MariaDbServer::Get() {
    // The static is initialised by the first caller while other threads wait. If the lambda
    // throws, it stays uninitialised and the next call tries again.
    static const MariaDbServer server = [] {
        const char* dir = std::getenv("TESMIRA_MARIADB_DIR");
        if (!dir || !*dir)
            throw std::runtime_error("TESMIRA_MARIADB_DIR is not set: run the test through ctest (fixture mariadb)");
        MariaDbServer s;
        s.dir_ = dir;
        std::ifstream in(s.dir_ + "/connection.txt");
        if (!in) throw std::runtime_error("no connection.txt in " + s.dir_ + ": the mariadb fixture did not run");
        std::map<std::string, std::string> values;
        for (std::string line; std::getline(in, line);) {
            // Splitting at the first '=' keeps any later ones in the value: password=a=b gives the
            // key password and the value a=b.
            const auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        s.host_ = values["host"];
        s.socket_ = values["socket"];
        s.user_ = values["user"];
        s.password_ = values["password"];
        // A missing or non-numeric port becomes 0 here, which the next check rejects.
        s.port_ = std::atoi(values["port"].c_str());
        if (s.host_.empty() || s.port_ <= 0 || s.user_.empty())
            throw std::runtime_error("incomplete connection.txt in " + s.dir_);
        setenv("ODBCSYSINI", s.dir_.c_str(), 1);
        setenv("ODBCINI", (s.dir_ + "/odbc.ini").c_str(), 1);
        return s;
    }();
    return server;
}

std::wstring MariaDbServer::server() const { return Wide(host_) + L"," + std::to_wstring(port_); }
std::wstring MariaDbServer::user() const { return Wide(user_); }
std::wstring MariaDbServer::password() const { return Wide(password_); }

ScratchDatabase::ScratchDatabase(std::wstring_view stem) {
    static std::atomic<int> counter{0};
    const MariaDbServer& server = MariaDbServer::Get();
    // The pid separates test processes running in parallel and the counter separates objects
    // within one process: stem t in process 4321 gives t_4321_1, then t_4321_2.
    name_ = std::wstring(stem) + L"_" + std::to_wstring(getpid()) + L"_" + std::to_wstring(++counter);

    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    env_ = env;
    connection_ = dbc;
    // The braces let the password contain ';' or '}' without ending its field in the connection
    // string.
    std::u16string cs = Units(std::wstring(L"Driver=") + Braced(MariaDbServer::kDriver) + L";Server=" +
                              Braced(Wide(server.host())) + L";Port=" + std::to_wstring(server.port()) +
                              L";Uid=" + Braced(server.user()) + L";Pwd=" + Braced(server.password()));
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, Sql(cs), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    // The destructor does not run when a constructor throws, so both handles are freed here, after
    // the message has been read from the connection.
    if (!SQL_SUCCEEDED(rc)) {
        const std::string why = Diagnostics(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw std::runtime_error("cannot connect to the test server: " + why);
    }
    const std::wstring quoted = Backticked(name_);
    // NULLIF turns an empty mode into NULL, which CONCAT_WS skips, so no stray comma is left in
    // front. Modes already set are kept, and the new one is appended.
    Execute(L"SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'NO_BACKSLASH_ESCAPES')");
    Execute(L"CREATE DATABASE " + quoted + L" CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    Execute(L"USE " + quoted);
}

ScratchDatabase::~ScratchDatabase() {
    const std::wstring quoted = Backticked(name_);
    try {
        Execute(L"DROP DATABASE IF EXISTS " + quoted);
    } catch (const std::exception&) {
        // The server is wiped at the end of the run; a database left behind harms nobody.
    }
    // ODBC requires this order: disconnect, then free the connection, then the environment it
    // belongs to.
    SQLDisconnect(static_cast<SQLHDBC>(connection_));
    SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(connection_));
    SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(env_));
}

void ScratchDatabase::Execute(std::wstring_view sql) const {
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLHDBC dbc = static_cast<SQLHDBC>(connection_);
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st), SQL_HANDLE_DBC, dbc, "statement");
    std::u16string text = Units(sql);
    const SQLRETURN rc = SQLExecDirectW(st, Sql(text), SQL_NTS);
    std::string why;
    // ODBC 3 reports SQL_NO_DATA for an UPDATE or DELETE that touched no row, so it is not an
    // error. The message is kept in a string so that the statement can be freed before the throw.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) why = Diagnostics(SQL_HANDLE_STMT, st);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (!why.empty()) throw std::runtime_error(Utf8(sql) + ": " + why);
}

std::wstring ScratchDatabase::QueryValue(std::wstring_view sql) const {
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLHDBC dbc = static_cast<SQLHDBC>(connection_);
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st), SQL_HANDLE_DBC, dbc, "statement");
    std::u16string text = Units(sql);
    std::wstring value;
    std::string why;
    SQLRETURN rc = SQLExecDirectW(st, Sql(text), SQL_NTS);
    // One return code runs through execute, fetch and read, so a failure at any step skips the
    // rest and reaches the shared check below. An empty result ends as SQL_NO_DATA and returns "".
    if (SQL_SUCCEEDED(rc)) rc = SQLFetch(st);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        std::u16string buffer(4096, u'\0');
        SQLLEN indicator = 0;
        // The length is given in bytes: 4096 units are 8192 bytes, one unit of which goes to the
        // terminator.
        rc = SQLGetData(st, 1, SQL_C_WCHAR, Sql(buffer), static_cast<SQLLEN>(buffer.size() * 2), &indicator);
        // The indicator counts bytes, so 10 means 5 units. It is negative for NULL, which leaves
        // the value empty. For a longer text it can exceed the buffer, hence the limit of 4095
        // units.
        if (SQL_SUCCEEDED(rc) && indicator > 0) value = platform::FromUtf16(buffer.substr(0, std::min<size_t>(indicator / 2, buffer.size() - 1)));
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) why = Diagnostics(SQL_HANDLE_STMT, st);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (!why.empty()) throw std::runtime_error(Utf8(sql) + ": " + why);
    return value;
}

}  // namespace testsupport
