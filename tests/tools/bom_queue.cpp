// bom_queue DATABASE BATCH PARENT CHILD QUANTITY POSITION LEVEL KIND DOCUMENT
// An outside caller of the service's export ProcessExportedBOM: it shares the service's ERP
// and stored-procedure libraries (the export's first argument is their wrapper of a vault
// database), connects to the SQL server of the machine root's mail-service settings, and
// queues one bill-of-materials operation in DATABASE; the service's next export of that batch
// writes it into a file. Prints the export's result; the exit code is 0 only when it is 0.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "dbserver/erp/process_exported_bom.h"
#include "foundation/registry/mail_settings.h"
#include "platform/com/apartment.h"
#include "platform/core/utf16.h"
#include "suite/querant/sp_erp_mgr.h"
#include "suite/querant/sp_mgr.h"

namespace {

bool Number(const char* text, long long& out) {
    char* end = nullptr;
    out = std::strtoll(text, &end, 10);
    return *text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    // BATCH, QUANTITY, POSITION, LEVEL, KIND and DOCUMENT are numbers.
    const int numbers[] = {2, 5, 6, 7, 8, 9};
    long long n[std::size(numbers)] = {};
    bool ok = argc == 10;
    for (size_t i = 0; ok && i < std::size(numbers); ++i) ok = Number(argv[numbers[i]], n[i]);
    if (!ok) {
        std::fprintf(stderr, "usage: bom_queue DATABASE BATCH PARENT CHILD QUANTITY POSITION LEVEL KIND DOCUMENT\n");
        return 2;
    }
    CoInitialize(nullptr);
    int code = 1;
    {
        MailSettings settings;
        settings.mbRead();
        SpConnectInfo info;
        info.server = settings.Server.GetString();
        info.user = settings.User.GetString();
        info.password = settings.Password.GetString();
        SpMgr* manager = SpMgr::Create();
        HRESULT hr = manager ? manager->mhCreate(kSpDbSqlServer, info) : E_OUTOFMEMORY;
        auto* procedures = SUCCEEDED(hr) ? static_cast<SpErpMgr*>(manager->mpoGetProcedure(SpMgr::kErpMgr)) : nullptr;
        if (!procedures) {
            std::fprintf(stderr, "bom_queue: no connection to the SQL server (0x%08X)\n", static_cast<unsigned>(hr));
        } else {
            auto wrapper = std::make_shared<SpErpMgrWrapper>(procedures, platform::FromUtf8(argv[1]));
            const int32_t result = ProcessExportedBOM(wrapper, static_cast<int32_t>(n[0]), platform::FromUtf8(argv[3]),
                                                      platform::FromUtf8(argv[4]), static_cast<int32_t>(n[1]),
                                                      static_cast<int32_t>(n[2]), static_cast<int32_t>(n[3]),
                                                      static_cast<int32_t>(n[4]), n[5]);
            std::printf("ProcessExportedBOM(%s, batch %lld, %s -> %s x %lld) = 0x%08X\n", argv[1], n[0], argv[3], argv[4],
                        n[1], static_cast<unsigned>(result));
            code = result == 0 ? 0 : 1;
        }
        if (manager) manager->Release();
    }
    CoUninitialize();
    return code;
}
