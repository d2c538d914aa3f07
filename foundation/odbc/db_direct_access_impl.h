#pragma once
// One ODBC environment and one ODBC connection to a database server, reached through
// IDbDirectAccess. Made with CreateInstance (reference count 0; the caller adds the first
// reference), opened with mhOpen, closed by mhDisconnect or by the release that destroys it.
//
// Every ODBC return code is turned into a database failure code (MapOdbcResult); every
// operation frees what it allocated before it returns a failure. A failed open leaves no
// handle, and Execute and Query then return E_DB_ACCESS without calling ODBC. Nothing is
// logged; the connection string, which holds the password, is wiped after use and never
// kept, and neither is the driver's echo of it.
//
// The texts sent and the connection string follow the object's SqlDialect, taken from the
// mail-service settings when the object is made (mvSetDialect replaces it before the open).
// Every statement has the statement time-out of the settings (statement_timeout.h); with
// MariaDB it is also the connection's read and write time-out.
// The number of parameters a procedure declares, which the MariaDB dialect needs to turn an
// EXEC into a CALL, is asked of the server once per database and procedure and connection;
// it is asked again after a statement of that procedure fails and after every open.
//
// Execute runs its statements on one statement handle that lives as long as the connection.
// Statement handles held outside (results, OdbcStatement) are freed by the disconnect, before
// the connection is, so none of them is left pointing at a freed handle.
//
// Threads: one thread uses the object and the results made from it. Every live object
// holds one module lock (module_lock.h).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/odbc/db_direct_access.h"
#include "foundation/odbc/odbc_api.h"
#include "foundation/odbc/odbc_statement.h"
#include "foundation/odbc/sql_dialect.h"

class CDbDirectAccessImpl final : public IDbDirectAccess {
public:
    // E_POINTER for a null address; E_OUTOFMEMORY (and null) when the object cannot be made.
    static HRESULT CreateInstance(CDbDirectAccessImpl** object);

    CDbDirectAccessImpl(const CDbDirectAccessImpl&) = delete;
    CDbDirectAccessImpl& operator=(const CDbDirectAccessImpl&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT Execute(const wchar_t* sql) override;
    HRESULT Query(const wchar_t* sql, IDbDirectAccessResult** result) override;
    // Query with the text sent as one prepared statement (SQLPrepare, then SQLExecute), for a
    // text that comes from outside: the server takes exactly one statement that way.
    HRESULT mhQueryPrepared(const wchar_t* sql, IDbDirectAccessResult** result);
    // Autocommit off, then SQLEndTran and autocommit on again (db_direct_access_transaction.cpp).
    HRESULT BeginTransaction() override;
    HRESULT CommitTransaction() override;
    HRESULT RollbackTransaction() override;

    // Opens the connection; an open connection is closed first. On success the four texts
    // are kept (server, database, user, password); on failure nothing is kept and no handle
    // is left. A refused login gives E_DB_LOGIN_FAILED. Null texts count as empty.
    HRESULT mhOpen(const wchar_t* server, const wchar_t* database, const wchar_t* user, const wchar_t* password,
                   int trusted);
    // Closes the connection, frees both handles and empties the kept texts. S_OK when there
    // was nothing to close.
    HRESULT mhDisconnect();
    // Allocates a statement on the connection and runs `sql` on it. On success the caller
    // owns *statement and frees it; on failure nothing is left allocated and *statement is
    // null.
    HRESULT mhExecuteStatement(const wchar_t* sql, SQLHSTMT* statement);

    // The connection handle; null while not connected.
    SQLHDBC mpConnection() const { return connection_; }
    const std::wstring& server() const { return server_; }
    const std::wstring& database() const { return database_; }
    const std::wstring& user() const { return user_; }
    std::wstring_view password() const { return password_; }

    const SqlDialect& dialect() const { return dialect_; }
    void mvSetDialect(SqlDialect dialect) { dialect_ = std::move(dialect); }

    // Allocates a statement on the connection with the statement time-out set. E_DB_ACCESS
    // while not connected; on failure *statement is null.
    HRESULT mhAllocateStatement(SQLHSTMT* statement);

private:
    friend class OdbcStatement;

    CDbDirectAccessImpl();
    ~CDbDirectAccessImpl();

    void mvAttachStatement(OdbcStatement* statement) { statements_.push_back(statement); }
    void mvDetachStatement(OdbcStatement* statement);

    // A procedure of a database: the database as the server names it, the procedure in upper
    // case (the server compares procedure names without case).
    using ProcedureKey = std::pair<std::wstring, std::wstring>;

    // The text to send for `sql` under the dialect. For an EXEC whose parameter count was
    // taken from the cache or put into it, `procedure` names the entry.
    HRESULT mhTranslate(const wchar_t* sql, std::wstring& out, ProcedureKey* procedure = nullptr);
    // The number of parameters a procedure of the current database declares, from the cache
    // when the current database is known.
    HRESULT mhCountParameters(std::wstring_view procedure, int& declared, ProcedureKey* key);
    // Asks the server for the number of parameters.
    HRESULT mhCountParametersOnServer(std::wstring_view procedure, int& declared);
    // Takes note of what a statement that ran did to the cache: a failed EXEC drops its
    // procedure's count, a USE that ran makes its database the current one.
    void mvAfterStatement(HRESULT result, const std::wstring& sent, const ProcedureKey* procedure);
    // Runs a statement on the statement handle of Execute.
    HRESULT mhRunOnReusedStatement(const std::wstring& sql);
    // Frees both handles without disconnecting (used while an open is undone).
    void mvFreeHandles();
    void mvClearTexts();
    HRESULT mhEndTransaction(SQLSMALLINT completion);
    HRESULT mhQuery(const wchar_t* sql, bool prepared, IDbDirectAccessResult** result);

    LONG refs_ = 0;
    SQLHDBC connection_ = SQL_NULL_HDBC;
    SQLHENV environment_ = SQL_NULL_HENV;
    SQLHSTMT executeStatement_ = SQL_NULL_HSTMT;
    std::wstring database_, server_, user_;
    platform::WipingWString password_;
    SqlDialect dialect_;
    // Seconds a statement may wait for the server (statement_timeout.h), taken from the
    // settings when the object is made.
    DWORD statementTimeout_;
    // The database the connection is in, while it is known (set by the open and by every USE
    // that ran; a USE whose target cannot be read makes it unknown, and nothing is cached).
    std::wstring currentDatabase_;
    bool currentDatabaseKnown_ = false;
    std::map<ProcedureKey, int> parameterCounts_;
    // Every live OdbcStatement made on this connection.
    std::vector<OdbcStatement*> statements_;
};
