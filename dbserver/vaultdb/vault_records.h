#pragma once
// The records that the vault databases' stored procedures yield, as the jobs use them. Plain
// values; batches are vectors of them, kept in row order.
#include <cstdint>
#include <vector>

#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

// One mail to send. A new record has empty texts and 0 in both numbers.
struct NotificationMail {
    CString recipients;       // handed to the mail plug-in as it stands
    CString subject;
    CString body;
    uint32_t retries = 0;     // how many later cycles may still try this mail
    uint32_t retryWait = 0;   // minutes the retry cache waits before the next try
    CString cacheKey;         // retry-cache entry the mail came from; empty for a new mail
};

// One archive server of a vault database, with its addresses in row order.
struct ArchiveServerRecord {
    CString name;
    LONG port = 0;
    GUID vaultGuid{};
    std::vector<CString> addresses;
};

// A row of the first result set of GetBroadcastEvents.
struct BroadcastServerRow {
    CString name;
    LONG port = 0;
    CString vaultName;
};

// A row of the second result set of GetBroadcastEvents.
struct BroadcastEventRow {
    LONG eventType = 0;
    LONG param1 = 0;
    LONG param2 = 0;
};
