// Which implementation fills each place of the main mail thread's cycle. The connection
// check and the roster are the vault-database parts, and the mail jobs run over them; the
// archive-server connections and the broadcast events plug in here as they are built; until
// then their places hold the stand-ins below, with which the loop, the settings, the trace
// and the stop run fully. The workers are the card-list updater and the ERP export/import
// thread.
#include "dbserver/app/mail_thread_composition.h"

#include "dbserver/cardlist/card_list_mail_worker.h"
#include "dbserver/erp/erp_worker_place.h"
#include "dbserver/mailjobs/mail_jobs_cycle.h"
#include "dbserver/mainthread/mail_thread_start.h"
#include "dbserver/roster/vault_cycle_parts.h"

namespace {

class NoArchiveServers final : public IArchiveServers {
public:
    void mvAttach(const CString&) override {}
    void mvCheckServers() override {}
    void mvEmptyHolder() override {}
};

class NoBroadcastEvents final : public IBroadcastEvents {
public:
    void mvSendEvents(bool) override {}
};

}  // namespace

MailThreadParts MakeProgramMailThreadParts() {
    MailThreadParts parts;
    parts.host = MakeServiceModuleHost();
    parts.waits = MakePlatformWaits();
    parts.settings = MakeRegistrySettingsSource();
    parts.strings = MakeServiceStringFile();
    VaultCycleParts vault = MakeVaultCycleParts();
    parts.connection = std::move(vault.connection);
    parts.roster = std::move(vault.rosterPlace);
    parts.archiveServers = std::make_unique<NoArchiveServers>();
    parts.mailJobs = MakeMailJobs(vault.sql, vault.roster);
    parts.broadcastEvents = std::make_unique<NoBroadcastEvents>();
    parts.cardListWorker = MakeCardListWorker();
    parts.erpWorker = MakeErpWorker();
    return parts;
}
