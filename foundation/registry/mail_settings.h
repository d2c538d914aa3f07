#pragma once
// MailSettings: the record of the mail-service settings, the values of the MailService key
// under HKEY_LOCAL_MACHINE with built-in defaults, and the SQL password from the password
// store. A plain value owned by whoever makes it, used by one thread at a time. It holds the
// password in plain text in memory only: it never writes, prints or logs it, and wipes it
// before its memory is freed or reused.
#include "platform/atl/cstring.h"
#include "platform/atl/wiping_cstring.h"
#include "platform/core/wintypes.h"

class MailSettings {
public:
    // The built-in defaults; PasswordKey is a new GUID's text (36 characters, no braces) and
    // ReadTick the tick count now.
    MailSettings();

    // Reads the MailService key (made when missing) into the record. True only when
    // Language, User, Password with its secret, PollInterval, AllowedNotificationsTime and
    // Server were all read; every value that could be read is stored either way, and a value
    // that cannot be read leaves its field as it was (Log, DbPause and NumActionsToProcess
    // fall back to their defaults instead). A string value reads when it is REG_SZ (or
    // REG_EXPAND_SZ, taken as stored) of at most 255 characters; a number when it is REG_DWORD
    // or REG_DWORD_BIG_ENDIAN of exactly 4 bytes. Failures of the password store are caught.
    bool mbRead();

    // Writes the record back; it belongs to the configuration tool, which defines it.
    bool mbSave();

    CString User;                       // "sa"
    WipingCString Password;             // "": never stored in the registry
    CString PasswordKey;                // name of the password's secret
    DWORD PollInterval;                 // seconds, 60
    DWORD AllowedNotificationsTime;     // seconds, 45
    DWORD ReadTick;                     // GetTickCount() at construction and at each mbRead
    DWORD EventPollInterval;            // seconds, 10
    DWORD CheckVaultsInterval;          // seconds, 10
    CString Language;                   // "GB"
    CString Server;                     // ""
    DWORD Log;                          // 0
    DWORD DbPause;                      // minutes, 5
    DWORD NumActionsToProcess;          // 0
};
