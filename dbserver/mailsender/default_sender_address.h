#pragma once
// The address every mail of the service is sent from: the product display name (blanks
// written as '_') at the no-reply mailbox, e.g. "VELTRANO_VLT@noreply".
#include "platform/atl/cstring.h"

// Built on the first call and kept for the life of the process, so a later change of the
// display name reaches the address only after a restart. Any thread may call it.
CString DefaultSenderAddress();
