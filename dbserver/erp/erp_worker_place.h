#pragma once
// The ERP export/import thread in the main mail thread's worker place: starts it and turns
// each hand-over into its first or a later job. Holds one reference on the thread object for
// its own life; the running thread holds another. Used by the main mail thread only.
#include <memory>

#include "dbserver/mainthread/mail_thread_parts.h"

class ErpExportImportThread;

std::unique_ptr<IMailWorker> MakeErpWorker();
