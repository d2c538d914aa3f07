/*
 * Loads the event-sending values through one key object, stopping at the first gate that fails.
 */
#include "foundation/registry/notif_settings.h"

#include "foundation/registry/registry.h"

void ReadNotifSettings(DWORD& logNotifInfo, DWORD& maxRetryCount, DWORD& sendWaitTime, DWORD& recieveWaitTime) {
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, kProductKeyPath, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, 1)) return;
    // The subkey replaces the product key in the same object, so the reads below go to
    // MailService.
    if (!key.mbOpenSubKey(L"MailService", KEY_READ | KEY_WRITE, 1)) return;
    if (!key.mbReadDword(L"LogNotifInfo", logNotifInfo) || logNotifInfo == 0) return;
    if (!key.mbReadDword(L"MaxRetryCount", maxRetryCount)) maxRetryCount = 5;
    if (!key.mbReadDword(L"SendWaitTime", sendWaitTime)) sendWaitTime = 60;
    if (!key.mbReadDword(L"RecieveWaitTime", recieveWaitTime)) recieveWaitTime = 60;
}
