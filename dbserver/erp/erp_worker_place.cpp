/*
 * Puts the reference-counted ERP thread behind the IMailWorker interface, so that callers of the
 * factory need not know its type. A hand-over's strings are first turned into a connection record
 * and a list of database names, and the `first` flag then picks which of the thread's two job
 * calls receives them.
 */
#include "dbserver/erp/erp_worker_place.h"

#include <string>
#include <vector>

#include "dbserver/erp/erp_export_import_thread.h"

namespace {

class ErpWorkerPlace final : public IMailWorker {
public:
    ErpWorkerPlace() : thread_(new ErpExportImportThread()) { thread_->mvAddRef(); }
    ~ErpWorkerPlace() override { thread_->mvRelease(); }
    ErpWorkerPlace(const ErpWorkerPlace&) = delete;
    ErpWorkerPlace& operator=(const ErpWorkerPlace&) = delete;

    HANDLE mpoStartThread() override { return thread_->mpoStart(); }

    void mvHandOver(bool first, const WorkerHandOver& job) override {
        // The password goes with its explicit length, so a NUL inside it does not end it here; the
        // other three are passed as bare pointers.
        DbConnectionInfo info(job.server.GetString(), job.database.GetString(), job.user.GetString(),
                              std::wstring_view(job.password.GetString(), job.password.GetLength()));
        info.failedConnects = static_cast<int32_t>(job.failedConnects);
        std::vector<std::wstring> names;
        names.reserve(job.databases.size());
        for (const CString& name : job.databases) names.emplace_back(name.GetString());
        if (first)
            thread_->mbSetFirstJob(info, names);
        else
            thread_->mbSetNextJob(info, names);
    }

private:
    ErpExportImportThread* thread_;
};

}  // namespace

std::unique_ptr<IMailWorker> MakeErpWorker() { return std::make_unique<ErpWorkerPlace>(); }
