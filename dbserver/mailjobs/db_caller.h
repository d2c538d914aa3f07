#pragma once
// DbCaller: what the per-database jobs share (the notification, deadline and status-deadline
// mails here; the broadcast events elsewhere): the main mail thread's SQL Server name, login
// and connection, the set of archive servers to leave out, and the run of a mail procedure
// with the send of what it handed out.
//
// A mail procedure runs in a transaction of the vault database that is committed only once
// every mail it handed out is in the retry cache (one durable journal step), and only then
// are the mails sent: a crash before the commit, or a journal that cannot be written, rolls
// the hand-out back, so the vault hands the mails out again, and a crash after it finds them
// in the cache. A procedure that commits inside itself is as safe as its own commit makes it.
//
// The pointers are the caller's and must outlive the job; the texts are read when used. A job
// lives for one cycle on the main mail thread and is used by that thread only.
#include <functional>
#include <map>
#include <vector>

#include "dbserver/mailsender/mail_road.h"
#include "dbserver/vaultdb/sql_server_connection.h"
#include "dbserver/vaultdb/vault_records.h"
#include "foundation/registry/mail_settings.h"
#include "platform/atl/cstring.h"

class BroadcastBudget;

class DbCaller {
public:
    // Takes the pointers and reads FailedArcServers.
    DbCaller(SqlServerConnection* connection, const CString* server, const CString* user, const CString* password);
    virtual ~DbCaller();
    DbCaller(const DbCaller&) = delete;
    DbCaller& operator=(const DbCaller&) = delete;

    // Fills failedArcServers from the mail-service value FailedArcServers: the text, trimmed at
    // both ends, cut at each ';' into names that are not trimmed (an empty name counts; a ';'
    // at the very end ends the list). A name keeps the position (from 1) where it first
    // appears. Nothing is reported; a value that cannot be read leaves the map as it is.
    void mvReadFailedArcServers();

    // Journals the new mails, then sends one vault database's mails within the cycle's budget
    // (mail_batch_send.h), with the job's server, user and password for the plug-in.
    void mvSendMails(std::vector<NotificationMail>& mails, const wchar_t* database, const MailSettings& settings);

    // Runs `procedure` (which fills the mails and reports its own failure) in a transaction
    // of the vault database, journals what it handed out, commits, and sends those mails with
    // `cached` (mails of the retry cache) behind them. When the cache cannot be written the
    // hand-out is rolled back and nothing is sent, not even `cached` (one error event per
    // streak of the database, and cacheRefused is set), so that the vault hands the mails out
    // again once the cache can be written. When no transaction could be begun the procedure's
    // statements have committed by themselves, and a procedure that commits or rolls back
    // inside itself ends the transaction (a savepoint set before it is gone): its mails are
    // then sent from memory, and one that cannot be kept after a failed try is reported as
    // dropped. When the procedure fails
    // after some rows, those rows are journalled and sent, and the hand-out is rolled back, so
    // that the rows not read come again (the ones read may then come twice, never none). False
    // when the procedure or the commit failed (the database is then paused) or a _com_error of
    // the plug-in was raised on the way (error event 41); the retry cache's out-of-memory error
    // leaves the call for the cycle's edge.
    bool mbRunAndSend(const wchar_t* database, const MailSettings& settings,
                      const std::function<bool(std::vector<NotificationMail>&)>& procedure,
                      std::vector<NotificationMail> cached = {});

    void mvSendEvents(std::vector<BroadcastServerRow>& servers, std::vector<BroadcastEventRow>& events);

    const CString* server;
    const CString* user;
    const CString* password;
    SqlServerConnection* connection;
    LONG logNotifInfo = 0;
    // The road of the thread's batch sends; a road of the job's own when null.
    MailRoad* road = nullptr;
    // Set once a hand-out of this job was rolled back because the retry cache could not be
    // written: the job's check time is then not saved, so that the job runs again.
    bool cacheRefused = false;
    // What bounds mvSendEvents' deliveries in the cycle; none when null.
    BroadcastBudget* broadcastBudget = nullptr;
    std::map<CString, LONG> failedArcServers;  // ordinal, case-sensitive order
};

// The names of a FailedArcServers text, in order, as mvReadFailedArcServers cuts them.
std::vector<CString> SplitFailedArcServers(CString text);
