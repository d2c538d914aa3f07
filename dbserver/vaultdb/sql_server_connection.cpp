/*
 * Runs the service's SQL over the one connection kept in server_ and turns rows into mails, server
 * records and events. The helpers raise a failed code as _com_error through Check; the methods
 * that talk to the server catch it and turn it into a result, a report or a trace line. mbConnect
 * or mbVerfiyConnect must have succeeded first, or mroLink raises E_DB_ACCESS. The procedure calls
 * share mbRunProcedure, which selects the database before each statement. Repeated connection
 * failures are kept out of the event log by lastConnectReport_ and linkFailing_, which a
 * successful connect resets.
 */
#include "dbserver/vaultdb/sql_server_connection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <string_view>
#include <utility>

#include "foundation/odbc/db_errors.h"
#include "dbserver/service/service_module.h"
#include "dbserver/trace/trace_log.h"
#include "dbserver/versiontest/check_client_compitability.h"
#include "foundation/errors/error_texts.h"
#include "foundation/registry/product.h"
#include "foundation/strings/ts_text.h"
#include "foundation/util/com_errors.h"
#include "platform/com/bstr_t.h"
#include "platform/com/variant.h"
#include "platform/core/wformat.h"
#include "suite/querant/stmt_use_db.h"

namespace {

// moReportText fills the four places in this order: the action or SQL that failed, the error's
// description, the message of its code, and its source.
constexpr wchar_t kReportFormat[] = L"%s\n\nFailed:\n%s\n%s\n%s";
constexpr wchar_t kSelectMaster[] = L"USE TesmiraMasterDb";
constexpr wchar_t kListVaults[] = L"SELECT DatabaseName FROM FileVaults\n";
constexpr wchar_t kSelectVersion[] = L"SELECT Version FROM SystemInfo\n";
constexpr wchar_t kSelectServicePack[] = L"SELECT PointRelease, SupportedSP FROM SystemInfo\n";
constexpr wchar_t kArchiveServers[] = L"EXEC Arc_GetAllServers\n";
constexpr wchar_t kBroadcastEvents[] = L"EXEC GetBroadcastEvents\n";
// The version of this service as its texts show it.
constexpr int kServiceMajor = 34;
constexpr int kServiceMinor = 0;
// Databases of versions below this one have no point release or service-pack column.
constexpr LONG kFirstVersionWithServicePack = 1700;

// Raises a failed code. The database layer sets no error info, so the code's own text becomes
// the description that the report and the trace show.
void Check(HRESULT hr) {
    // Only failed codes raise. S_FALSE is a success code and passes, so a caller that must tell it
    // from S_OK has to look at the code itself.
    if (FAILED(hr)) CheckHResult(hr, GetErrorText(hr).c_str());
}

std::wstring Wide(const CString& text) { return text.moText(); }
std::wstring Wide(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

std::wstring ProductName() { return Wide(GetProductDisplayName(kDefaultProductDisplayName)); }

// Takes over the BSTR without copying it (the false) and frees it on return. Callers run this
// before they check the call's code, so that a raised error cannot leak the string.
CString TakeText(BSTR value) {
    _bstr_t owned(value, false);
    return CString(owned.view());
}

// Runs a query and asks its result for the forward-only interface. The returned pointer has its
// own reference, so the rows outlive the local `result`.
CComPtr<IDbDirectAccessNoScrollResult> Forward(IDbDirectAccess& link, const std::wstring& sql) {
    CComPtr<IDbDirectAccessResult> result;
    Check(link.Query(sql.c_str(), &result));
    CComPtr<IDbDirectAccessNoScrollResult> rows;
    Check(result.QueryInterface(&rows));
    return rows;
}

bool NextRow(IDbDirectAccessNoScrollResult& rows) {
    VARIANT_BOOL hasRow = VARIANT_FALSE;
    Check(rows.Fetch(&hasRow));
    return hasRow != VARIANT_FALSE;
}

// As NextRow for the mails a procedure hands out. A fetch that fails after the first row
// (the layer ends the rows with S_FALSE) is a failure, not the end: the rows behind it were
// handed out too. Before the first row it means that the call gave no result set.
bool NextMailRow(IDbDirectAccessNoScrollResult& rows, bool first) {
    VARIANT_BOOL hasRow = VARIANT_FALSE;
    const HRESULT hr = rows.Fetch(&hasRow);
    Check(hr);
    // Check let S_FALSE pass, so it is tested here. S_FALSE on the third fetch raises E_DB_ACCESS,
    // while S_OK without a row is the ordinary end; S_FALSE on the first fetch just gives no
    // mails.
    if (hr == S_FALSE && !first) Check(E_DB_ACCESS);
    return hasRow != VARIANT_FALSE;
}

bool MoreResults(IDbDirectAccessNoScrollResult& rows) {
    VARIANT_BOOL hasMore = VARIANT_FALSE;
    Check(rows.MoreResults(&hasMore));
    return hasMore != VARIANT_FALSE;
}

// A text column. Unchecked, a column that cannot be read gives the empty text.
CString ReadString(IDbDirectAccessNoScrollResult& rows, unsigned column, bool checked = true) {
    BSTR value = nullptr;
    const HRESULT hr = rows.GetString(column, &value);
    CString text = TakeText(value);
    if (checked) Check(hr);
    return text;
}

LONG ReadLong(IDbDirectAccessNoScrollResult& rows, unsigned column) {
    LONG value = 0;
    Check(rows.GetLong(column, &value));
    return value;
}

// A count that the database gives as a signed number; a negative one or a NULL means none,
// so that one row without a count does not cost the mails of the whole call.
uint32_t ReadCount(IDbDirectAccessNoScrollResult& rows, unsigned column) {
    LONG value = 0;
    const HRESULT hr = rows.GetLong(column, &value);
    // The NULL code must be picked out before Check, which would raise it and end the whole call.
    if (hr == E_DB_UNEXPECTED_NULL) return 0;
    Check(hr);
    // A plain cast would turn -1 into 4294967295; here it becomes 0.
    return value > 0 ? static_cast<uint32_t>(value) : 0u;
}

// A uniqueidentifier column; a NULL (no array) is a failure.
GUID ReadGuid(IDbDirectAccessNoScrollResult& rows, unsigned column) {
    SAFEARRAY* array = nullptr;
    Check(rows.GetGuid(column, &array));
    if (!array) Check(E_UNEXPECTED);
    // Frees the array on every way out, including the errors raised by the checks below.
    struct Destroy {
        SAFEARRAY* array;
        ~Destroy() { SafeArrayDestroy(array); }
    } destroy{array};
    LONG lower = 0, upper = -1;
    Check(SafeArrayGetLBound(array, 1, &lower));
    Check(SafeArrayGetUBound(array, 1, &upper));
    // Both bounds are inclusive: 0 to 15 gives 15 - 0 + 1 = 16, the size of a GUID. The test must
    // come before the copy, which takes 16 bytes whatever the array holds.
    if (upper - lower + 1 != static_cast<LONG>(sizeof(GUID))) Check(E_UNEXPECTED);
    void* data = nullptr;
    Check(SafeArrayAccessData(array, &data));
    GUID guid{};
    std::memcpy(&guid, data, sizeof guid);
    // An array cannot be destroyed while its data is locked, so it is unlocked before `destroy`
    // goes out of scope. Nothing between the two calls raises an error.
    SafeArrayUnaccessData(array);
    return guid;
}

std::wstring UseDatabaseText(const wchar_t* database) {
    std::wostringstream text;
    text << SqlToolsNS::StmtUseDb(database ? database : L"");
    return text.str();
}

}  // namespace

// Gives the SQL argument for the last check time, quotes included, since it is appended to an EXEC
// statement as it stands. 5 March 2024, 07:08:09 becomes '2024-03-05T07:08:09'; milliseconds are
// dropped. A real date has a month from 1 to 12, so only an unset time gives the bare 0.
std::wstring DeadlineArgument(const SYSTEMTIME& lastCheck) {
    if (lastCheck.wMonth == 0 && lastCheck.wMinute == 0 && lastCheck.wSecond == 0 && lastCheck.wMilliseconds == 0)
        return L"0";
    return platform::WFormat(L"'%04u-%02u-%02uT%02u:%02u:%02u'", lastCheck.wYear, lastCheck.wMonth, lastCheck.wDay,
                             lastCheck.wHour, lastCheck.wMinute, lastCheck.wSecond);
}

SqlServerConnection::SqlServerConnection(IDbConnector& connector) : connector_(connector) {}

SqlServerConnection::~SqlServerConnection() = default;

// Raises instead of returning null, so a missing connection takes the same path as any other
// database error. Call it inside a try block.
IDbDirectAccess& SqlServerConnection::mroLink() const {
    if (!server_) Check(E_DB_ACCESS);
    return *server_;
}

bool SqlServerConnection::mbConnect(const CString& server, const CString& user, const CString& password,
                                    CString* errorText) {
    TraceIfOn(L"Connecting to server " + Wide(server) + L"\n");
    try {
        // The new connection is built in a local and moved to server_ only once it is open.
        CComPtr<IDbDirectAccess> connection;
        Check(connector_.mhOpen(server, user, password, connection));
        server_ = std::move(connection);
        connected_ = true;
        // Forgetting the last report and the link failure lets the next failure be logged again,
        // even if its text is the same as before.
        lastConnectReport_.clear();
        linkFailing_ = false;
        return true;
    } catch (const _com_error& error) {
        // A failed attempt also gives up a connection held from before, so that server_ and
        // connected_ agree.
        server_.Release();
        connected_ = false;
        const std::wstring what = Wide(GetTsText(32, L"Connect to server")) + L" '" +
                                  (server.IsEmpty() ? std::wstring(L"(local)") : Wide(server)) + L"' ";
        std::wstring text = moReportText(what.c_str(), error);
        if (errorText) *errorText = text;
        // A service that keeps retrying logs the same failure once; another server name or another
        // cause changes the text and is logged. The caller's errorText is filled each time.
        if (text != lastConnectReport_) g_Module.LogError(L"%s", text.c_str());
        lastConnectReport_ = std::move(text);
        return false;
    }
}

// Makes sure there is a connection: connects when there is none, keeps one that still has its
// handle, and replaces one that lost it.
bool SqlServerConnection::mbVerfiyConnect(const CString& server, const CString& user, const CString& password,
                                          CString* errorText) {
    TraceIfOn(L"Verifying connection\n");
    try {
        if (!connected_) return mbConnect(server, user, password, errorText);
        // This looks at the handle only and sends nothing to the server, so true does not prove
        // that the server still answers.
        if (server_ && connector_.mbHasConnectionHandle(server_)) return true;
        TraceIfOn(L"Connection lost\n");
        mvClose();
        return mbConnect(server, user, password, errorText);
    } catch (const _com_error& error) {
        const std::wstring what = Wide(GetTsText(32, L"mbVerfiyConnect ")) + L" '" + Wide(server) + L"' ";
        mvReportDbError(what.c_str(), error, errorText);
        return false;
    }
}

// May be called with no connection open. It leaves linkFailing_ as it is, so closing after a link
// failure does not bring the next one back into the log; only a successful mbConnect does.
void SqlServerConnection::mvClose() {
    TraceIfOn(L"Closing db connection\n");
    if (server_) {
        try {
            if (connector_.mbHasConnectionHandle(server_)) connector_.mhDisconnect(server_);
        } catch (...) {
            // The object is given up below whatever its disconnect did.
        }
        server_.Release();
    }
    connected_ = false;
    TraceIfOn(L"DONE Closing db connection\n");
}

// Appends the vault names listed in the master database. There is no result to test: a failure
// shows only in the trace, and names read before it stay in `databases`.
void SqlServerConnection::mvGetVaultDbs(std::vector<CString>& databases) {
    TraceIfOn(L"Getting dbs from server\n");
    // Kept for the trace lines that mbIsSupported writes for each database, so the name is not
    // looked up every time. With the trace off it is empty, and mbIsSupported then looks the name
    // up itself if the trace is switched on later.
    walkProductName_ = IsTraceOn() ? ProductName() : std::wstring();
    try {
        IDbDirectAccess& link = mroLink();
        // USE changes the current database for the whole connection, which is why mbIsSupported
        // and mbRunProcedure begin with a USE of their own.
        Check(link.Execute(kSelectMaster));
        CComPtr<IDbDirectAccessResult> result;
        Check(link.Query(kListVaults, &result));
        int count = 0;
        Check(result->GetRowCount(&count));
        // Rows and columns count from 1, so the last row is `count` itself.
        for (int row = 1; row <= count; ++row) {
            BSTR name = nullptr;
            const HRESULT hr = result->GetString(row, 1, &name);
            CString text = TakeText(name);
            Check(hr);
            databases.push_back(std::move(text));
        }
    } catch (const _com_error& error) {
        // Only a lost link drops the connection, which makes the next mbVerfiyConnect connect
        // anew. After other errors the connection is kept. The result and the reference to the
        // link are already out of scope here.
        if (error.Error() == E_DB_LINK_FAILURE) mvClose();
        if (IsTraceOn()) {
            _bstr_t description = error.Description();
            const std::wstring why = description.length() ? std::wstring(description.view()) : Wide(error.ErrorMessage());
            Trace(L"No " + ProductName() + L" dbs found on this server.\nError: " + why + L"\n");
        }
    } catch (const std::bad_alloc&) {
        TraceIfOn(L"No " + ProductName() + L" dbs found on this server.\nError: out of memory\n");
    }
}

// Has three outcomes: true for a supported version, false with *wrongVersion when the version was
// read but refused, and false with *error when it could not be read. The error itself is neither
// logged nor reported.
bool SqlServerConnection::mbIsSupported(const wchar_t* database, bool* wrongVersion, bool* error) {
    bool ignoredWrong = false, ignoredError = false;
    // Callers may pass null for a flag they do not need; the code below then writes to a local.
    if (!wrongVersion) wrongVersion = &ignoredWrong;
    if (!error) error = &ignoredError;
    *wrongVersion = false;
    *error = false;
    if (IsTraceOn())
        Trace(L"Testing if '" + Wide(database) + L"' is supported by the " +
              (walkProductName_.empty() ? ProductName() : walkProductName_) + L" " +
              std::to_wstring(kServiceMajor) + L"." + std::to_wstring(kServiceMinor) +
              L" Database Server Service\n");
    LONG version = 0;
    LONG pointRelease = 0;
    CString servicePack = L"0";
    try {
        IDbDirectAccess& link = mroLink();
        Check(link.Execute(UseDatabaseText(database).c_str()));
        {
            CComPtr<IDbDirectAccessResult> result;
            Check(link.Query(kSelectVersion, &result));
            Check(result->GetLong(1, 1, &version));
        }
        // The extra columns are queried only where they exist. Version 1699 is checked with the
        // starting values, point release 0 and service pack "0"; version 1700 has both read from
        // the database.
        if (version >= kFirstVersionWithServicePack) {
            CComPtr<IDbDirectAccessResult> result;
            Check(link.Query(kSelectServicePack, &result));
            Check(result->GetLong(1, 1, &pointRelease));
            BSTR text = nullptr;
            const HRESULT hr = result->GetString(1, 2, &text);
            servicePack = TakeText(text);
            Check(hr);
        }
    } catch (const _com_error&) {
        *error = true;
        return false;
    } catch (const std::bad_alloc&) {
        *error = true;
        return false;
    }
    CCheckClientCompitability check;
    if (check.mbCheck(version, pointRelease, servicePack)) return true;
    *wrongVersion = true;
    if (IsTraceOn())
        Trace(L"Version is '" + std::to_wstring(version) +
              L"' which is not supported by the installed Database Server Service \n");
    return false;
}

// Selects the database, runs the optional prelude, then hands the statement's rows to `read`.
// Because `read` runs inside the try block, an error raised while reading rows also ends here as a
// report and false. Rows that `read` has already stored with the caller are not taken back.
template <class ReadRows>
bool SqlServerConnection::mbRunProcedure(const wchar_t* database, const std::wstring& traceLine,
                                         const wchar_t* prelude, const std::wstring& statement,
                                         const wchar_t* reportText, ReadRows&& read) {
    TraceIfOn(traceLine);
    // `running` holds the SQL being executed, so that the report names the step that failed. It
    // must be set before each step runs.
    std::wstring running = UseDatabaseText(database);
    try {
        IDbDirectAccess& link = mroLink();
        Check(link.Execute(running.c_str()));
        if (prelude) {
            running = prelude;
            Check(link.Execute(prelude));
        }
        running = statement;
        CComPtr<IDbDirectAccessNoScrollResult> rows = Forward(link, statement);
        read(*rows);
        return true;
    } catch (const _com_error& error) {
        // A caller's reportText wins over the running SQL: mbGetArchiveServers reports its EXEC
        // text even when the USE before it failed.
        mvReportDbError(reportText ? reportText : running.c_str(), error, nullptr);
        return false;
    } catch (const std::bad_alloc&) {
        mvReportDbError(reportText ? reportText : running.c_str(), _com_error(E_OUTOFMEMORY), nullptr);
        return false;
    }
}

bool SqlServerConnection::mbGenerateNotificationMsgs(const wchar_t* database, std::vector<NotificationMail>& mails,
                                                     int numActions) {
    std::wstring statement = L"EXEC GenerateNotificationMsgs ";
    // 50 gives "EXEC GenerateNotificationMsgs 50"; zero or a negative number sends the call
    // without an argument.
    if (numActions > 0) statement += platform::WFormat(L"%d", numActions);
    return mbRunProcedure(database, L"Calling GenerateNotificationMsgs in '" + Wide(database) + L"' \n", nullptr,
                          statement, nullptr, [&mails](IDbDirectAccessNoScrollResult& rows) {
                              for (bool first = true; NextMailRow(rows, first); first = false) {
                                  NotificationMail mail;
                                  // The texts are read checked here, so one unreadable text fails
                                  // the call, unlike in ReadDeadlineMails. Mails read before it
                                  // stay in `mails` although the result is false.
                                  mail.recipients = ReadString(rows, 1);
                                  mail.subject = ReadString(rows, 2);
                                  mail.body = ReadString(rows, 3);
                                  mail.retries = ReadCount(rows, 4);
                                  mail.retryWait = ReadCount(rows, 5);
                                  mails.push_back(std::move(mail));
                              }
                          });
}

namespace {

// Deadline and status-deadline rows: a text that cannot be read is left empty.
void ReadDeadlineMails(IDbDirectAccessNoScrollResult& rows, std::vector<NotificationMail>& mails) {
    // Only the three texts are read; the retry fields of the mail are not set from the row. A
    // failing fetch still ends the call, as only the columns are read unchecked.
    for (bool first = true; NextMailRow(rows, first); first = false) {
        NotificationMail mail;
        mail.recipients = ReadString(rows, 1, false);
        mail.subject = ReadString(rows, 2, false);
        mail.body = ReadString(rows, 3, false);
        mails.push_back(std::move(mail));
    }
}

}  // namespace

bool SqlServerConnection::mbGenerateDeadlineNotificationMsgs(const wchar_t* database, const SYSTEMTIME& lastCheck,
                                                             std::vector<NotificationMail>& mails) {
    return mbRunProcedure(database, L"Calling GenerateDeadlineNotificationMsgs in '" + Wide(database) + L"' \n",
                          nullptr, L"EXEC GenerateDeadlineNotificationMsgs " + DeadlineArgument(lastCheck), nullptr,
                          [&mails](IDbDirectAccessNoScrollResult& rows) { ReadDeadlineMails(rows, mails); });
}

bool SqlServerConnection::mbGenerateStatusDeadlineMsgs(const wchar_t* database, std::vector<NotificationMail>& mails) {
    // The update runs as the prelude, before the messages are generated. If it fails, the second
    // procedure is not called and the report names the update.
    return mbRunProcedure(database, L"Calling GenerateStatusDeadlineMsgs in '" + Wide(database) + L"' \n",
                          L"EXEC UpdateDocumentStatusDeadline", L"EXEC GenerateStatusDeadlineMsgs", nullptr,
                          [&mails](IDbDirectAccessNoScrollResult& rows) { ReadDeadlineMails(rows, mails); });
}

// Gathers one record per server name from rows that each carry one address. Rows A/x, A/y and B
// with an empty address give A with x and y, and B with no address.
bool SqlServerConnection::mbGetArchiveServers(const wchar_t* database, std::vector<ArchiveServerRecord>& records) {
    // Rows go into a copy that replaces the caller's records only when every row was read.
    std::vector<ArchiveServerRecord> merged;
    const bool ok = mbRunProcedure(
        database, L"Getting archive servers in '" + Wide(database) + L"' \n", nullptr, kArchiveServers,
        kArchiveServers, [&](IDbDirectAccessNoScrollResult& rows) {
            // Starting from the caller's records lets servers found by earlier calls be extended
            // instead of listed twice.
            merged = records;
            while (NextRow(rows)) {
                ArchiveServerRecord row;
                row.name = ReadString(rows, 1);
                row.port = ReadLong(rows, 2);
                row.vaultGuid = ReadGuid(rows, 3);
                CString address = ReadString(rows, 4);
                auto same = std::find_if(merged.begin(), merged.end(), [&row](const ArchiveServerRecord& r) {
                    // The names are compared exactly, case included. For a known name only the
                    // address is added; the port and GUID of its first row stay.
                    return Wide(r.name) == Wide(row.name);
                });
                if (same == merged.end()) {
                    if (!address.IsEmpty()) row.addresses.push_back(std::move(address));
                    merged.push_back(std::move(row));
                } else if (!address.IsEmpty()) {
                    same->addresses.push_back(std::move(address));
                }
            }
        });
    if (ok) records.swap(merged);
    return ok;
}

// Reads two result sets in a fixed order, servers first and then events. Rows go straight into the
// caller's vectors, so those read before a failure remain there.
bool SqlServerConnection::mbGetBroadcastEvents(const wchar_t* database, std::vector<BroadcastEventRow>& events,
                                               std::vector<BroadcastServerRow>& servers) {
    return mbRunProcedure(database, L"Getting broadcast events in '" + Wide(database) + L"' \n", nullptr,
                          kBroadcastEvents, kBroadcastEvents, [&](IDbDirectAccessNoScrollResult& rows) {
                              while (NextRow(rows)) {
                                  BroadcastServerRow server;
                                  server.name = ReadString(rows, 1);
                                  server.port = ReadLong(rows, 2);
                                  server.vaultName = ReadString(rows, 3);
                                  servers.push_back(std::move(server));
                              }
                              // Without a second result set the call still succeeds, with servers
                              // but no events.
                              if (!MoreResults(rows)) return;
                              while (NextRow(rows)) {
                                  BroadcastEventRow event;
                                  event.eventType = ReadLong(rows, 1);
                                  event.param1 = ReadLong(rows, 2);
                                  event.param2 = ReadLong(rows, 3);
                                  events.push_back(event);
                              }
                              // Reads any further result sets to their end. A failure among them
                              // still raises through Check and makes the call fail.
                              while (MoreResults(rows))
                                  while (NextRow(rows)) {
                                  }
                          });
}

bool SqlServerConnection::mbEndTransaction(bool commit) {
    const wchar_t* what = commit ? L"COMMIT" : L"ROLLBACK";
    try {
        IDbDirectAccess& link = mroLink();
        Check(commit ? link.CommitTransaction() : link.RollbackTransaction());
        return true;
    } catch (const _com_error& error) {
        mvReportDbError(what, error, nullptr);
        return false;
    }
}

bool SqlServerConnection::mbBeginTransaction() {
    try {
        Check(mroLink().BeginTransaction());
        return true;
    } catch (const _com_error& error) {
        mvReportDbError(L"BEGIN TRANSACTION", error, nullptr);
        return false;
    }
}

bool SqlServerConnection::mbCommitTransaction() { return mbEndTransaction(true); }

// The result is dropped: a failed rollback is reported by mbEndTransaction, and the caller does
// not learn of it.
void SqlServerConnection::mvRollbackTransaction() { mbEndTransaction(false); }

std::wstring SqlServerConnection::moReportText(const wchar_t* what, const _com_error& error) {
    // The two strings are kept in locals because the pointers taken from them must stay valid
    // until the text is formatted.
    const _bstr_t description = error.Description();
    const _bstr_t source = error.Source();
    const wchar_t* descriptionText = description;
    const wchar_t* sourceText = source;
    return platform::WFormatLocalised(GetTsText(31, kReportFormat), kReportFormat, what ? what : L"",
                                      descriptionText, error.ErrorMessage(), sourceText);
}

void SqlServerConnection::mvReportDbError(const wchar_t* what, const _com_error& error, CString* errorText) {
    const std::wstring text = moReportText(what, error);
    // Filled before the test for a repeated failure, so the caller gets the text even when nothing
    // is logged.
    if (errorText) *errorText = text;
    if (mbRepeatsLinkFailure(error.Error())) return;
    // The text goes in as an argument, not as the format, because SQL and error messages may
    // contain percent signs.
    g_Module.LogError(L"%s", text.c_str());
}

bool SqlServerConnection::mbRepeatsLinkFailure(HRESULT error) {
    if (error != E_DB_LINK_FAILURE) return false;
    // Returns the old flag and sets it in one step: the first link failure gives false and is
    // logged, the second gives true and is left out, until mbConnect succeeds. Other errors leave
    // the flag alone.
    return std::exchange(linkFailing_, true);
}
