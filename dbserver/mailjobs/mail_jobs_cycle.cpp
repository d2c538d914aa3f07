#include "dbserver/mailjobs/mail_jobs_cycle.h"

#include "dbserver/mailjobs/deadline_not_generator.h"
#include "dbserver/mailjobs/mail_sender2.h"
#include "dbserver/mailjobs/status_deadline_generator.h"

namespace {

class MailJobsCycle final : public IMailJobs {
public:
    MailJobsCycle(std::shared_ptr<SqlServerConnection> sql, std::shared_ptr<TesmiraDatabases> roster)
        : sql_(std::move(sql)), roster_(std::move(roster)) {}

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
        roster_->mvForEachDb([this](const wchar_t* database) { return notification_->mbRun(database); });
    }

    bool mbDeadlineJobDue() override { return deadline_ && deadline_->mbIsDue(); }

    void mvRunDeadlineJob(const MailSettings&) override {
        if (!deadline_) return;
        roster_->mvForEachDb([this](const wchar_t* database) { return deadline_->mbRun(database); });
        deadline_->mvSaveLastCheck();
    }

    bool mbStatusDeadlineJobDue() override {
        const bool due = statusDeadline_ && statusDeadline_->mbIsDue();
        if (!due) mvEndCycle();
        return due;
    }

    void mvRunStatusDeadlineJob(const MailSettings&) override {
        if (!statusDeadline_) return;
        roster_->mvForEachDb([this](const wchar_t* database) { return statusDeadline_->mbRun(database); });
        statusDeadline_->mvSaveLastCheck();
        mvEndCycle();
    }

private:
    void mvEndCycle() {
        statusDeadline_.reset();
        deadline_.reset();
        notification_.reset();
        password_.Empty();
    }

    std::shared_ptr<SqlServerConnection> sql_;
    std::shared_ptr<TesmiraDatabases> roster_;
    MailSettings settings_;
    CString server_, user_, password_;
    std::unique_ptr<MailSender2> notification_;
    std::unique_ptr<DeadlineNotGenerator> deadline_;
    std::unique_ptr<StatusDeadlineGenerator> statusDeadline_;
};

}  // namespace

std::unique_ptr<IMailJobs> MakeMailJobs(std::shared_ptr<SqlServerConnection> sql,
                                        std::shared_ptr<TesmiraDatabases> roster) {
    return std::make_unique<MailJobsCycle>(std::move(sql), std::move(roster));
}
