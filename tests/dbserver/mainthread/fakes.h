/*
 * Replaces the parts that the main mail thread works with by fakes that do no real work and note
 * their calls and destruction in a shared Journal. A test builds the fakes over one journal, hands
 * them to the thread and then compares the lines, so the order of calls across different parts can
 * be checked. Waits drives the run: it plays back a script of wait results and, when that is used
 * up, brings the thread to its end. The other fakes have public fields through which a test sets
 * results and failures. They hold the journal by reference, so it must outlive them, including
 * their destructors.
 */
#pragma once
// Fakes of the main mail thread's parts that write what happens to them into one journal.
#include <algorithm>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/mainthread/mail_thread_parts.h"
#include "foundation/socket/win_socket_exception.h"
#include "platform/com/com_error.h"
#include "platform/core/last_error.h"
#include "platform/core/utf16.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace fakes {

// What happened, in order; safe to write from one thread while another reads it.
class Journal {
public:
    void push_back(std::string line) {
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy, so a caller can go through the lines without the lock while the mail thread
    // goes on writing.
    std::vector<std::string> Lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    // Matches a whole line, not a part of one.
    bool Has(const std::string& line) const {
        std::lock_guard guard(lock_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

inline std::string Narrow(const wchar_t* text) { return platform::ToUtf8(text ? text : L""); }

// One scripted result of a wait: a time-out, input with these message ids, the end of the
// worker at `index`, or a failed wait.
struct Step {
    // The messages count only for Input and the index only for WorkerEnded; the other two kinds
    // ignore both.
    enum Kind { Timeout, Input, WorkerEnded, Failed };
    Step(Kind kind, std::vector<UINT> messages = {}, DWORD index = 0)
        : kind(kind), messages(std::move(messages)), index(index) {}
    Kind kind;
    std::vector<UINT> messages;
    DWORD index;
};

// Host names this id as the quit message and Waits puts it in the queue, so both have to use the
// same constant.
inline constexpr UINT kQuit = 0xC123;

// Plays the script one step per wait and keeps its own message queue. It never blocks, so a whole
// run of the thread finishes without real time passing.
class Waits final : public IMailThreadWaits {
public:
    Waits(Journal& journal, std::deque<Step> script) : journal_(journal), script_(std::move(script)) {}

    DWORD mdwWait(DWORD count, const HANDLE*, DWORD milliseconds) override {
        timeouts.push_back(milliseconds);
        journal_.push_back("wait " + std::to_string(milliseconds));
        if (script_.empty()) {
            // Past the script: ask the thread to stop, then end its workers one by one.
            if (!quitSent_) {
                quitSent_ = true;
                script_.push_back({Step::Input, {kQuit}});
            } else {
                // Picks the last handle, so no other handle changes its place when this one is
                // removed. With 3 handles this ends index 2, and the next wait, on 2 handles, ends
                // index 1. It relies on the thread removing a handle once it has ended.
                script_.push_back({Step::WorkerEnded, {}, count - 1});
            }
        }
        // Copied because pop_front destroys the element that front refers to.
        Step step = script_.front();
        script_.pop_front();
        switch (step.kind) {
            case Step::Timeout: return WAIT_TIMEOUT;
            case Step::Failed: return WAIT_FAILED;
            case Step::WorkerEnded: return WAIT_OBJECT_0 + step.index;
            case Step::Input:
                for (UINT id : step.messages) {
                    // A quit message in the test's own script counts as well, so the fallback
                    // above does not send a second one.
                    quitSent_ |= id == kQuit;
                    queue_.push_back(id);
                }
                // One past the last handle is how MsgWaitForMultipleObjects reports that messages
                // have arrived.
                return WAIT_OBJECT_0 + count;
        }
        return WAIT_FAILED;
    }
    // Gives out one message per call and false once the queue is empty, which ends a loop that
    // drains it. Only the id is filled in; the other fields are zero.
    bool mbTakeMessage(MSG& message) override {
        if (queue_.empty()) return false;
        message = MSG{};
        message.message = queue_.front();
        queue_.pop_front();
        return true;
    }
    void mvSleep(DWORD milliseconds) override { journal_.push_back("sleep " + std::to_string(milliseconds)); }

    std::vector<DWORD> timeouts;

private:
    Journal& journal_;
    std::deque<Step> script_;
    std::deque<UINT> queue_;
    bool quitSent_ = false;
};

// Passes on the handle it was given and does not close it; the quit message is the one that Waits
// sends.
class Host final : public IMailThreadHost {
public:
    explicit Host(Journal& journal, HANDLE own) : journal_(journal), own_(own) {}
    ~Host() override { journal_.push_back("destroy host"); }
    void mvLogError(const std::wstring& text) override { journal_.push_back("error: " + platform::ToUtf8(text)); }
    void mvLogEvent(const std::wstring& text) override { journal_.push_back("event: " + platform::ToUtf8(text)); }
    HANDLE mhOwnHandle() override { return own_; }
    UINT muiQuitMessage() override { return kQuit; }
    void mvQuitServiceMainThread() override { journal_.push_back("quit service main thread"); }
    void mvReportStopped() override { journal_.push_back("report stopped"); }

private:
    Journal& journal_;
    HANDLE own_;
};

// Every read gives `current`, after `beforeRead` (when set) had the chance to change it;
// `reads` counts the reads of the record (not of the event-sending values).
class Settings final : public IMailSettingsSource {
public:
    explicit Settings(Journal& journal) : journal_(journal) {}
    ~Settings() override { journal_.push_back("destroy settings"); }
    void mvRead(MailSettings& settings) override {
        // Counted before the hook runs, so the hook sees 1 for the first read. A change it makes
        // to `current` is part of this very read and stays for later ones.
        ++reads;
        if (beforeRead) beforeRead(reads, current);
        settings = current;
    }
    void mvReadNotifSettings(DWORD& logNotifInfo, DWORD& maxRetryCount, DWORD& sendWaitTime,
                             DWORD& recieveWaitTime) override {
        logNotifInfo = notif[0];
        maxRetryCount = notif[1];
        sendWaitTime = notif[2];
        recieveWaitTime = notif[3];
    }

    MailSettings current;
    std::function<void(int read, MailSettings&)> beforeRead;
    int reads = 0;
    // In the order of the parameters of mvReadNotifSettings: the logging flag, the retry count,
    // the send wait and the receive wait.
    DWORD notif[4] = {0, 5, 60, 60};

private:
    Journal& journal_;
};

class Strings final : public IServiceStringFile {
public:
    explicit Strings(Journal& journal) : journal_(journal) {}
    ~Strings() override { journal_.push_back("destroy strings"); }
    void mvLoad(const CString& language) override { journal_.push_back("load strings " + Narrow(language)); }

private:
    Journal& journal_;
};

class Connection final : public ISqlConnection {
public:
    explicit Connection(Journal& journal) : journal_(journal) {}
    ~Connection() override { journal_.push_back("destroy connection"); }
    bool mbVerfiyConnect(const CString& server, const CString& user, const CString& password) override {
        // The password is written out so that a test can tell which one a cycle used. The line
        // comes before a throw or a refusal, so failed checks are in the journal as well.
        journal_.push_back("verify " + Narrow(server) + " " + Narrow(user) + " " + Narrow(password));
        if (throwOnVerify) throw _com_error(E_FAIL);
        return connects;
    }
    void mvClose() override { journal_.push_back("close connection"); }

    bool connects = true;
    bool throwOnVerify = false;

private:
    Journal& journal_;
};

class Roster final : public IVaultRoster {
public:
    explicit Roster(Journal& journal) : journal_(journal) {}
    ~Roster() override { journal_.push_back("destroy roster"); }
    void mvRefresh() override { journal_.push_back("refresh roster"); }
    // A fixed pair of names, which turns up again in the lines that Worker writes when it is
    // handed a job.
    std::vector<CString> moRunnableDatabaseNames() override { return {L"VaultA", L"VaultB"}; }

private:
    Journal& journal_;
};

class ArchiveServers final : public IArchiveServers {
public:
    explicit ArchiveServers(Journal& journal) : journal_(journal) {}
    ~ArchiveServers() override { journal_.push_back("destroy archive servers"); }
    void mvAttach(const CString& server) override { journal_.push_back("attach " + Narrow(server)); }
    void mvCheckServers() override { journal_.push_back("check archive servers"); }
    void mvEmptyHolder() override { journal_.push_back("empty holder"); }

private:
    Journal& journal_;
};

class MailJobs final : public IMailJobs {
public:
    explicit MailJobs(Journal& journal) : journal_(journal) {}
    ~MailJobs() override { journal_.push_back("destroy mail jobs"); }
    void mvRunNotificationJob(const MailSettings&) override {
        // Written before the throws below, so a job that fails still counts as run.
        journal_.push_back("notification job");
        // Throws a copy and keeps the original, so the same error comes back in every later cycle
        // until the test resets it.
        if (failWith) throw *failWith;
        // Thrown as a pointer, so a handler for the class or a reference to it would not catch
        // this; the handler must name the pointer type.
        if (socketFailure) throw new CWinSocketException(L"Socket gone", E_FAIL, L"Send");
        if (cycleOpen) journal_.push_back("cycle still open");
        // Stays set until mvEndCycle clears it. If another notification job starts before that,
        // the line above puts "cycle still open" in the journal.
        cycleOpen = true;
    }
    bool mbDeadlineJobDue() override { return deadlineDue; }
    void mvRunDeadlineJob(const MailSettings&) override { journal_.push_back("deadline job"); }
    bool mbStatusDeadlineJobDue() override { return statusDeadlineDue; }
    void mvRunStatusDeadlineJob(const MailSettings&) override { journal_.push_back("status deadline job"); }
    void mvEndCycle() override { cycleOpen = false; }

    bool deadlineDue = false;
    bool statusDeadlineDue = false;
    std::unique_ptr<_com_error> failWith;
    bool socketFailure = false;  // the socket layer's error, thrown by pointer
    bool cycleOpen = false;      // between a notification job and the end of its cycle

private:
    Journal& journal_;
};

class BroadcastEvents final : public IBroadcastEvents {
public:
    explicit BroadcastEvents(Journal& journal) : journal_(journal) {}
    ~BroadcastEvents() override { journal_.push_back("destroy broadcast events"); }
    void mvSendEvents(bool logNotifInfo) override {
        // The suffix shows the flag that was passed, so a reader that wants both forms has to
        // compare the start of the line.
        journal_.push_back(std::string("broadcast events") + (logNotifInfo ? " logged" : ""));
    }

private:
    Journal& journal_;
};

// A worker whose "thread" is an event handle; `startFails` makes its start fail with error 8.
class Worker final : public IMailWorker {
public:
    Worker(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    ~Worker() override { journal_.push_back("destroy " + name_); }
    HANDLE mpoStartThread() override {
        if (startFails) {
            SetLastError(8);
            return nullptr;
        }
        // An event that the fake itself never sets; the end of the worker comes from a WorkerEnded
        // step instead. Each call makes a new handle, so one Worker can be started many times. The
        // fake does not keep the handle.
        return CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void mvHandOver(bool first, const WorkerHandOver& job) override {
        std::string names;
        for (const auto& name : job.databases) names += " " + Narrow(name);
        // The mark " database?" appears only when the single-database field is filled. An expected
        // line without it therefore also checks that the field is empty.
        journal_.push_back("hand over " + name_ + (first ? " first " : " next ") + Narrow(job.server) + " " +
                           Narrow(job.user) + (job.database.IsEmpty() ? "" : " database?") + names);
    }

    bool startFails = false;

private:
    Journal& journal_;
    std::string name_;
};

}  // namespace fakes
