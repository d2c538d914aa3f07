#pragma once
// The error events of the ERP jobs and their thread, through the workers' host (the service
// module in the program). Texts from files and databases are only ever arguments, never the
// format. Never throws: an event that cannot be written is dropped.
#include <string>

#include "dbserver/workers/worker_host.h"
#include "foundation/strings/ts_text.h"
#include "platform/core/wformat.h"

template <class... Args>
void ErpLogError(const wchar_t* format, const Args&... args) {
    try {
        WorkerHost().mvLogError(platform::WFormat(format, args...));
    } catch (...) {
    }
}

// With text `id` of section "TS", used only when its conversions match the built-in English.
template <class... Args>
void ErpLogErrorTs(int id, const wchar_t* english, const Args&... args) {
    try {
        WorkerHost().mvLogError(FormatTsText(id, english, args...));
    } catch (...) {
    }
}
