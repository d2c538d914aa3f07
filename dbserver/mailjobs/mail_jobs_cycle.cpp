#include "dbserver/mailjobs/mail_jobs_cycle.h"

#include "dbserver/mailcache/mail_cache.h"
#include "dbserver/mailjobs/deadline_not_generator.h"
#include "dbserver/mailjobs/mail_sender2.h"
#include "dbserver/mailjobs/status_deadline_generator.h"
#include "dbserver/service/service_module.h"
#include "platform/atl/wiping_cstring.h"
#include "platform/sync/wait.h"

namespace {

class MailJobsCycle final : public IMailJobs {
public:
    MailJobsCycle(std::shared_ptr<SqlServerConnection> sql, std::shared_ptr<TesmiraDatabases> roster)
        : sql_(std::move(sql)), roster_(std::move(roster)) {
        road_.stopRequested = [] {
            const HANDLE stop = g_Module.mhStopEvent();
            return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
        };
        // The stop ends an SMTP exchange under way at once, rather than after the server's
        // time-outs: the service's stop waits for this thread.
        std::weak_ptr<MailSendAbort> abort = road_.abort;
        g_Module.mvQueueStopCall([abort] {
            if (auto live = abort.lock()) live->mvAbort();
        });
    }

    void mvRunNotificationJob(const MailSettings& settings) override {
        mvEndCycle();
        // The jobs keep pointers to these for the cycle, so they are copies of our own.
        settings_ = settings;
        server_ = settings.Server;
        user_ = settings.User;
        password_ = settings.Password;
        notification_ = std::make_unique<MailSender2>(sql_.get(), &server_, &user_, &password_, &settings_);
        deadline_ = std::make_unique<DeadlineNotGenerator>(sql_.get(), &server_, &user_, &password_, &settings_);
        statusDeadline_ =
            std::make_unique<StatusDeadlineGenerator>(sql_.get(), &server_, &user_, &password_, &settings_);
        for (DbCaller* job : {static_cast<DbCaller*>(notification_.get()), static_cast<DbCaller*>(deadline_.get()),
                              static_cast<DbCaller*>(statusDeadline_.get())})
            job->road = &road_;
        // Before the thread's first batch, so that no body file is on its way to its entry.
        if (!bodiesSwept_) {
            bodiesSwept_ = true;
            MailCache::mnRemoveUnnamedBodies();
        }
        roster_->mvForEachDb([this](const wchar_t* database) { return notification_->mbRun(database); });
    }

    // Besides answering, mbIsDue loads the times and the key that the run and its save use, so it
    // must precede mvRunDeadlineJob in the cycle.
    bool mbDeadlineJobDue() override { return deadline_ && deadline_->mbIsDue(); }

    void mvRunDeadlineJob(const MailSettings&) override {
        if (!deadline_) return;
        roster_->mvForEachDb([this](const wchar_t* database) { return deadline_->mbRun(database); });
        // A hand-out rolled back for the cache's sake comes again only when the job runs again.
        if (!deadline_->cacheRefused) deadline_->mvSaveLastCheck();
    }

    bool mbStatusDeadlineJobDue() override { return statusDeadline_ && statusDeadline_->mbIsDue(); }

    void mvRunStatusDeadlineJob(const MailSettings&) override {
        if (!statusDeadline_) return;
        roster_->mvForEachDb([this](const wchar_t* database) { return statusDeadline_->mbRun(database); });
        if (!statusDeadline_->cacheRefused) statusDeadline_->mvSaveLastCheck();
    }

    void mvEndCycle() override {
        statusDeadline_.reset();
        deadline_.reset();
        notification_.reset();
        password_.Empty();
    }

private:
    std::shared_ptr<SqlServerConnection> sql_;
    std::shared_ptr<TesmiraDatabases> roster_;
    MailRoad road_;  // for the thread's life: the failure streaks outlast the cycles
    bool bodiesSwept_ = false;
    MailSettings settings_;
    CString server_, user_;
    WipingCString password_;
    // Declared after everything they point to: members are destroyed in reverse order, so the jobs
    // go before the road, the settings, the strings and the connection.
    std::unique_ptr<MailSender2> notification_;
    std::unique_ptr<DeadlineNotGenerator> deadline_;
    std::unique_ptr<StatusDeadlineGenerator> statusDeadline_;
};

}  // namespace

std::unique_ptr<IMailJobs> MakeMailJobs(std::shared_ptr<SqlServerConnection> sql,
                                        std::shared_ptr<TesmiraDatabases> roster) {
    return std::make_unique<MailJobsCycle>(std::move(sql), std::move(roster));
}
