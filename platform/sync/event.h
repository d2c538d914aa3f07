#pragma once
// Windows events. A manual-reset event stays signalled until ResetEvent and releases every
// waiter; an auto-reset event releases one wait and drops back to non-signalled as that
// wait returns (a wait on several objects consumes it only when it is the one returned).
// Any thread may set or reset an event. Close the handle with CloseHandle.
#include "platform/core/wintypes.h"
#include "platform/sync/handle.h"

// The security attributes and the name are not used: every call makes a new event that
// only its handle reaches. Null (with GetLastError) when no event can be made.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);

// FALSE with ERROR_INVALID_HANDLE for a handle that is not an open event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
