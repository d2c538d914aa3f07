#pragma once
// The places where the main mail thread's cycle calls into the other parts of the service.
// The thread owns one object of each for its life and calls it only from its own thread;
// the objects are made by the program's composition (MailThreadParts) and destroyed by the
// thread at its end in this order: the ERP worker, the card-list worker, the broadcast
// events, the mail jobs, the archive servers (whose connection set then stops and waits for
// its connection threads), the SQL connection, the roster, the string file, the settings,
// the waits and the host. An object may keep pointers to objects destroyed after it, never
// to those destroyed before it.
//
// Error convention: a call that fails throws _com_error (with an error-info text); the
// thread catches it once per cycle and writes it as the cycle's error event. The calls
// named "does not throw" run outside that scope and must keep their failures to themselves.
#include <memory>
#include <vector>

#include "foundation/registry/mail_settings.h"
#include "platform/atl/cstring.h"
#include "platform/atl/wiping_cstring.h"
#include "platform/core/wintypes.h"
#include "platform/sync/message_queue.h"

// The mail-service settings. Does not throw.
class IMailSettingsSource {
public:
    virtual ~IMailSettingsSource() = default;
    // Reads the record again (MailSettings::mbRead; its result is not used).
    virtual void mvRead(MailSettings& settings) = 0;
    // Reads the event-sending values into the variables (ReadNotifSettings).
    virtual void mvReadNotifSettings(DWORD& logNotifInfo, DWORD& maxRetryCount, DWORD& sendWaitTime,
                                     DWORD& recieveWaitTime) = 0;
};

// The service's string file. Does not throw.
class IServiceStringFile {
public:
    virtual ~IServiceStringFile() = default;
    // Loads the service's string file in `language`; called once, in the first cycle.
    virtual void mvLoad(const CString& language) = 0;
};

// The thread's one connection to its SQL Server (the vault database operations).
class ISqlConnection {
public:
    virtual ~ISqlConnection() = default;
    // Connects when not connected, checks a held connection; false skips the cycle's jobs
    // (the connection reports its own failure). May throw.
    virtual bool mbVerfiyConnect(const CString& server, const CString& user, const CString& password) = 0;
    // Closes the connection; the next verification connects again. Does not throw.
    virtual void mvClose() = 0;
};

// The roster of vault databases of the SQL Server and its job runner.
class IVaultRoster {
public:
    virtual ~IVaultRoster() = default;
    // Refreshes the roster from the master database (every cycle, after the verification).
    virtual void mvRefresh() = 0;
    // The names of the databases that are runnable now (after the mail jobs, so a database
    // paused in this cycle is left out).
    virtual std::vector<CString> moRunnableDatabaseNames() = 0;
};

// The archive-server connections of the SQL Server.
class IArchiveServers {
public:
    virtual ~IArchiveServers() = default;
    // Gets the connection set of `server`, once at the thread's start: a later change of
    // the setting Server does not change it. Does not throw.
    virtual void mvAttach(const CString& server) = 0;
    // The archive-server check: clears the set's servers, collects them from every runnable
    // database (a database whose collection fails is paused) and brings the connections in
    // line with them.
    virtual void mvCheckServers() = 0;
    // Empties the process-wide holder of connection sets at the thread's end; the set held
    // here stays alive until this object is destroyed, which stops every connection thread
    // and waits for each. Does not throw.
    virtual void mvEmptyHolder() = 0;
};

// The mail-generating jobs over all runnable databases. Each gets the record that the
// cycle read for them (its read tick starts the cycle's mail budget). A cycle's jobs live from
// mvRunNotificationJob, which makes them, to mvEndCycle, which destroys them; asking whether a
// job is due changes nothing else. The calls in between are made in the order below.
class IMailJobs {
public:
    virtual ~IMailJobs() = default;
    virtual void mvRunNotificationJob(const MailSettings& settings) = 0;
    // Whether the deadline mails are due (once a day); when they are, the job runs and then
    // saves its check time.
    virtual bool mbDeadlineJobDue() = 0;
    virtual void mvRunDeadlineJob(const MailSettings& settings) = 0;
    // Whether the status-deadline mails are due (after an hour); as above.
    virtual bool mbStatusDeadlineJobDue() = 0;
    virtual void mvRunStatusDeadlineJob(const MailSettings& settings) = 0;
    // Ends the cycle's jobs (also after a cycle cut short by an error). Does not throw.
    virtual void mvEndCycle() = 0;
};

// The broadcast events of every runnable database, sent to their archive servers.
class IBroadcastEvents {
public:
    virtual ~IBroadcastEvents() = default;
    virtual void mvSendEvents(bool logNotifInfo) = 0;
};

// What the main mail thread hands its two workers after each notification cycle: the
// connection data (the database is empty) and the databases that are runnable now.
struct WorkerHandOver {
    CString server;
    CString database;
    CString user;
    WipingCString password;
    DWORD failedConnects = 0;
    std::vector<CString> databases;
};

// The card-list worker or the ERP export/import worker.
class IMailWorker {
public:
    virtual ~IMailWorker() = default;
    // Starts the worker's thread; its handle, which the main mail thread waits on and
    // closes, or null with GetLastError set. The thread ends on the service stop event.
    // Does not throw.
    virtual HANDLE mpoStartThread() = 0;
    // Hands over the job data; `first` for the first hand-over of the thread's life.
    virtual void mvHandOver(bool first, const WorkerHandOver& job) = 0;
};

// The thread's waits and its pauses (the platform's in the program, fakes in tests).
// Does not throw.
class IMailThreadWaits {
public:
    virtual ~IMailThreadWaits() = default;
    // MsgWaitForMultipleObjects(count, handles, FALSE, milliseconds, QS_ALLINPUT).
    virtual DWORD mdwWait(DWORD count, const HANDLE* handles, DWORD milliseconds) = 0;
    // PeekMessageW with PM_REMOVE for any message: false when the queue is empty.
    virtual bool mbTakeMessage(MSG& message) = 0;
    virtual void mvSleep(DWORD milliseconds) = 0;
};

// What the thread reports to, and asks of, the service shell. Does not throw.
class IMailThreadHost {
public:
    virtual ~IMailThreadHost() = default;
    virtual void mvLogError(const std::wstring& text) = 0;
    virtual void mvLogEvent(const std::wstring& text) = 0;
    // The thread's own handle, stored by the shell before the thread runs.
    virtual HANDLE mhOwnHandle() = 0;
    // The id of the quit message.
    virtual UINT muiQuitMessage() = 0;
    // Posts WM_QUIT to the service main thread.
    virtual void mvQuitServiceMainThread() = 0;
    // Reports the service stopped when it runs under the service manager.
    virtual void mvReportStopped() = 0;
};

// Everything the main mail thread works with. Workers may be null (the service then runs
// without them); every other part must be there.
struct MailThreadParts {
    std::unique_ptr<IMailThreadHost> host;
    std::unique_ptr<IMailThreadWaits> waits;
    std::unique_ptr<IMailSettingsSource> settings;
    std::unique_ptr<IServiceStringFile> strings;
    std::unique_ptr<ISqlConnection> connection;
    std::unique_ptr<IVaultRoster> roster;
    std::unique_ptr<IArchiveServers> archiveServers;
    std::unique_ptr<IMailJobs> mailJobs;
    std::unique_ptr<IBroadcastEvents> broadcastEvents;
    std::unique_ptr<IMailWorker> cardListWorker;
    std::unique_ptr<IMailWorker> erpWorker;
};
