#pragma once
// Handles of the sync layer: events and threads. Every handle that this layer gives out
// stays valid until CloseHandle closes it, also after its thread has ended; closing the
// last handle frees the object once no thread is waiting on it and (for a thread) the
// thread has ended. A thread may close a handle while another thread waits on it: the wait
// goes on with the object and ends as it would have.
#include "platform/core/wintypes.h"

// Security attributes are accepted for the Windows signatures and not used: every object
// of this layer is private to the process.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// TRUE when the handle was open; FALSE with ERROR_INVALID_HANDLE for a null, closed or
// unknown handle.
BOOL CloseHandle(HANDLE handle);
