#pragma once
// The event-sending values of the MailService key, read into the caller's variables.
#include "platform/core/wintypes.h"

// Makes the product and MailService keys when missing. When LogNotifInfo reads (it is then
// stored into `logNotifInfo`) and is not 0, reads MaxRetryCount, SendWaitTime and
// RecieveWaitTime, setting each one that cannot be read to 5, 60 and 60. Otherwise the other
// three keep the caller's values. Numbers read as Registry::mbReadDword reads them. Nothing
// is reported.
void ReadNotifSettings(DWORD& logNotifInfo, DWORD& maxRetryCount, DWORD& sendWaitTime, DWORD& recieveWaitTime);
