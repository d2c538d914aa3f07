#pragma once
// The calling thread's last Win32 error code, as GetLastError/SetLastError keep it on Windows.
// Each thread has its own value, 0 (ERROR_SUCCESS) when the thread starts; a platform call
// sets it on failure and, where Windows does, on success.
#include "platform/core/wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);
