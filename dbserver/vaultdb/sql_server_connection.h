#pragma once
// The service's connection to one database server, and the one place where the service's own
// SQL is written: the vault list of the master database, the version test of a vault
// database, and the vault databases' stored procedures, whose rows become the records of
// vault_records.h.
//
// Every vault-database operation first makes its database current with a statement of its
// own (the stored-procedure library's USE text, which names the database as a delimited
// identifier), so no operation depends on what an earlier one selected, and a database name
// never changes the text of any other statement.
//
// Each operation catches its own failures and reports them as its comment says (an error
// event through the service module, a trace line, or only its result); no exception leaves
// it. Records read before a failure stay in the caller's vector, except for
// mbGetArchiveServers, which changes the vector only when the whole call succeeds.
//
// One thread uses an object: the main mail thread its own for its life, a test-mail command
// one for the command. Objects share only the process's trace and event writers.
#include <string>
#include <vector>

#include "foundation/odbc/db_direct_access.h"
#include "dbserver/vaultdb/db_connector.h"
#include "dbserver/vaultdb/vault_records.h"
#include "platform/atl/cstring.h"
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/core/wintypes.h"

class SqlServerConnection {
public:
    // Connections are made by `connector` (the ODBC layer unless a test says otherwise),
    // which must outlive the object.
    explicit SqlServerConnection(IDbConnector& connector = OdbcConnector());
    ~SqlServerConnection();
    SqlServerConnection(const SqlServerConnection&) = delete;
    SqlServerConnection& operator=(const SqlServerConnection&) = delete;

    // True when the connection is usable afterwards: an object that is connected and still
    // has its connection handle sends nothing and is usable; one that lost its handle is
    // closed and connected again; one that is not connected connects. A failure is reported
    // as an error event (and into `errorText` when given).
    bool mbVerfiyConnect(const CString& server, const CString& user, const CString& password, CString* errorText);
    // Makes and opens a new server connection. On failure: error event naming the step and
    // the server ("(local)" for an empty name), the text also into `errorText` when given;
    // the object is left not connected. A failure that repeats the last one of this object
    // exactly gives no further event until a connection has succeeded, so a server that stays
    // unreachable is reported once per streak, not once per cycle.
    bool mbConnect(const CString& server, const CString& user, const CString& password, CString* errorText);
    // Closes and releases the connection; the object is not connected afterwards.
    void mvClose();

    bool mbIsConnected() const { return connected_; }

    // Appends the vault-database names that the master database lists, in its order. A
    // failure is traced only; the names read before it stay. A lost link to the server also
    // closes the connection, so that the next verification connects again.
    void mvGetVaultDbs(std::vector<CString>& databases);

    // True when this service supports the vault database's version. Both flags are cleared
    // first; `*wrongVersion` is set when the version was read and refused, `*error` when a
    // database failure stopped the test. Nothing is reported.
    bool mbIsSupported(const wchar_t* database, bool* wrongVersion, bool* error);

    // One transaction of the server connection around the mail procedures' hand-out, so that
    // a hand-out is undone in the vault unless its mails were kept first: begun before the
    // procedure runs, committed once its mails are in the retry cache, rolled back otherwise
    // (and by the server when the link or the service dies before the commit). A failure is
    // reported as an error event with the statement's name; after a failed begin the
    // statements commit one by one as before.
    bool mbBeginTransaction();
    bool mbCommitTransaction();
    void mvRollbackTransaction();

    // A mark in the open transaction before a hand-out (a savepoint), so that
    // mbHandOutStillOpen can tell afterwards whether a statement in between ended the
    // transaction (a procedure that commits or rolls back inside itself). Both are silent:
    // false when the server does not take the mark, or when the mark is gone or cannot be
    // asked for (sql_server_connection_hand_out.cpp).
    bool mbMarkHandOut();
    bool mbHandOutStillOpen();

    // The vault-database procedures. On failure: error event with the statement text, false.
    // The mail procedures read a NULL or negative count as 0, and a row fetch that fails after
    // the first row fails the call; the rows read until then stay in `mails`.
    bool mbGenerateNotificationMsgs(const wchar_t* database, std::vector<NotificationMail>& mails, int numActions);
    bool mbGenerateDeadlineNotificationMsgs(const wchar_t* database, const SYSTEMTIME& lastCheck,
                                            std::vector<NotificationMail>& mails);
    bool mbGenerateStatusDeadlineMsgs(const wchar_t* database, std::vector<NotificationMail>& mails);
    // Rows with the same archive-server name (exact comparison) within the call, or already
    // in `records`, add their non-empty addresses to that record; the first row of a name
    // gives its port and vault GUID. A NULL GUID fails the call and leaves `records` as it was.
    bool mbGetArchiveServers(const wchar_t* database, std::vector<ArchiveServerRecord>& records);
    bool mbGetBroadcastEvents(const wchar_t* database, std::vector<BroadcastEventRow>& events,
                              std::vector<BroadcastServerRow>& servers);

    // The database error report: text 31 of the service's string file filled with `what`,
    // the error's description, its system message and its source; into `errorText` when
    // given, and as an error event. A lost link (a server that stopped answering within the
    // statement time-out, or went away) is one event per connection: the failures that follow
    // it on the same connection are not reported again.
    void mvReportDbError(const wchar_t* what, const _com_error& error, CString* errorText);

private:
    static std::wstring moReportText(const wchar_t* what, const _com_error& error);
    // Whether `error` is a lost link that this connection reported already; notes it.
    bool mbRepeatsLinkFailure(HRESULT error);
    bool mbEndTransaction(bool commit);
    // The server connection; raises E_DB_ACCESS when there is none.
    IDbDirectAccess& mroLink() const;
    // The common course of a procedure call: trace, selection of the database, `prelude` (when
    // given) with Execute, `statement` with Query, `read` over its forward rows. A failure is
    // reported with `reportText`, or with the text of the statement that was running.
    template <class ReadRows>
    bool mbRunProcedure(const wchar_t* database, const std::wstring& traceLine, const wchar_t* prelude,
                        const std::wstring& statement, const wchar_t* reportText, ReadRows&& read);

    IDbConnector& connector_;
    CComPtr<IDbDirectAccess> server_;
    bool connected_ = false;
    // The report of the connection failure of the current streak; empty after a success.
    std::wstring lastConnectReport_;
    // A lost link was reported since the connection was made.
    bool linkFailing_ = false;
    // The product's display name for the trace lines of one walk over the vault databases,
    // read when the walk lists them, so that a trace line per database costs no registry read.
    std::wstring walkProductName_;
};

// The argument of GenerateDeadlineNotificationMsgs for the last deadline check: the quoted
// date and time, or "0" for a check that was never stored.
std::wstring DeadlineArgument(const SYSTEMTIME& lastCheck);
