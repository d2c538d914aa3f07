#pragma once
// The address every mail of the service is sent from: the product display name (blanks
// written as '_') at the no-reply mailbox, e.g. "VELTRANO_VLT@noreply".
#include "platform/atl/cstring.h"

// Built from the display name now. The main mail thread builds it once, for its life
// (MailRoad), so a later change of the display name reaches the address only after a restart.
// Any thread may call it.
CString DefaultSenderAddress();
