#pragma once
// DbCaller: what the per-database jobs share (the notification, deadline and status-deadline
// mails here; the broadcast events elsewhere): the main mail thread's SQL Server name, login
// and connection, the set of archive servers to leave out, and the batch send of mails, which
// journals the new mails a procedure gave in the retry cache before it sends any.
//
// The pointers are the caller's and must outlive the job; the texts are read when used. A job
// lives for one cycle on the main mail thread and is used by that thread only.
#include <functional>
#include <map>
#include <vector>

#include "dbserver/vaultdb/sql_server_connection.h"
#include "dbserver/vaultdb/vault_records.h"
#include "foundation/registry/mail_settings.h"
#include "platform/atl/cstring.h"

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

    // Runs `procedure` (which fills the mails and reports its own failure) and hands what it
    // gave straight to mvSendMails, so nothing comes between the procedure's return and the
    // journal. False when the procedure failed, or when a _com_error was raised on the way
    // (error event 41).
    bool mbRunAndSend(const wchar_t* database, const MailSettings& settings,
                      const std::function<bool(std::vector<NotificationMail>&)>& procedure);

    void mvSendEvents(std::vector<BroadcastServerRow>& servers, std::vector<BroadcastEventRow>& events);

    const CString* server;
    const CString* user;
    const CString* password;
    SqlServerConnection* connection;
    LONG logNotifInfo = 0;
    std::map<CString, LONG> failedArcServers;  // ordinal, case-sensitive order
};

// The names of a FailedArcServers text, in order, as mvReadFailedArcServers cuts them.
std::vector<CString> SplitFailedArcServers(CString text);
