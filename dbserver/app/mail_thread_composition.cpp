// Which implementation fills each place of the main mail thread's cycle. The connection
// check and the roster are the vault-database parts, and the mail jobs, the archive-server
// connections and the broadcast events run over them; the workers are the card-list updater
// and the ERP export/import thread.
#include "dbserver/app/mail_thread_composition.h"

#include "dbserver/archive/archive_servers_place.h"
#include "dbserver/broadcast/broadcast_events_place.h"
#include "dbserver/cardlist/card_list_mail_worker.h"
#include "dbserver/erp/erp_worker_place.h"
#include "dbserver/mailjobs/mail_jobs_cycle.h"
#include "dbserver/mainthread/mail_thread_start.h"
#include "dbserver/roster/vault_cycle_parts.h"

MailThreadParts MakeProgramMailThreadParts() {
    MailThreadParts parts;
    parts.host = MakeServiceModuleHost();
    parts.waits = MakePlatformWaits();
    parts.settings = MakeRegistrySettingsSource();
    parts.strings = MakeServiceStringFile();
    VaultCycleParts vault = MakeVaultCycleParts();
    parts.connection = std::move(vault.connection);
    parts.roster = std::move(vault.rosterPlace);
    // The broadcast-event job reads the connected flags through archiveServers->mbIsServerConnected;
    // the place outlives it (mail_thread_parts.h gives the order of destruction).
    auto archiveServers = std::make_unique<ArchiveServersPlace>(vault.sql, vault.roster);
    const ArchiveServersPlace* attached = archiveServers.get();
    parts.broadcastEvents = MakeBroadcastEvents(vault.sql, vault.roster, [attached] { return attached->moGetSet(); });
    parts.archiveServers = std::move(archiveServers);
    parts.mailJobs = MakeMailJobs(vault.sql, vault.roster);
    parts.cardListWorker = MakeCardListWorker();
    parts.erpWorker = MakeErpWorker();
    return parts;
}
