#pragma once
// The run's private MariaDB server, started by the ctest fixture "mariadb"
// (tests/support/mariadb.cmake) and found through the environment variable
// TESMIRA_MARIADB_DIR. Test cases of one run share the server and run in parallel, so each
// case works in a database of its own (ScratchDatabase).
#include <string>
#include <string_view>

namespace testsupport {

class MariaDbServer {
public:
    // The ODBC driver name that scripts/mariadb registers in the folder's odbcinst.ini.
    static constexpr const wchar_t* kDriver = L"MariaDB Unicode";

    // Reads the login file (connection.txt) once per process and points the driver manager
    // at the server's folder (ODBCSYSINI, ODBCINI), so that call it before the first ODBC
    // call of the process. Throws std::runtime_error when the fixture did not run.
    static const MariaDbServer& Get();

    const std::string& dir() const { return dir_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& socket() const { return socket_; }

    // The `Server` value under which the service reaches this server with the dialect
    // "MariaDB": "127.0.0.1,PORT".
    std::wstring server() const;
    // The service login; its password holds ';', '}' and '='.
    std::wstring user() const;
    std::wstring password() const;

private:
    MariaDbServer() = default;
    std::string dir_, host_, socket_, user_, password_;
    int port_ = 0;
};

// A database of one test case's own, made on the server with a unique name and dropped when
// the object goes. Setup SQL (tables, procedures, rows) runs in it on a connection of the
// object's own, with NO_BACKSLASH_ESCAPES as the service's sessions have. Every failure
// throws std::runtime_error with the driver's message.
class ScratchDatabase {
public:
    // The name is `stem`, '_' and a number unique on the server; the stem may hold any
    // character a MariaDB database name may hold.
    explicit ScratchDatabase(std::wstring_view stem = L"t");
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::wstring& name() const { return name_; }

    // Runs one statement in the database.
    void Execute(std::wstring_view sql) const;
    // Column 1 of the first row of a query as text; "" for NULL or no row.
    std::wstring QueryValue(std::wstring_view sql) const;

private:
    std::wstring name_;
    void* env_ = nullptr;
    void* connection_ = nullptr;
};

}  // namespace testsupport
