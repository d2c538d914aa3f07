#pragma once
// Threads. A thread made here has its id and its message queue before its start routine
// runs. Its handle is signalled once the thread has ended (its start routine has returned
// and its thread-local objects are gone, the data C libraries keep per thread included);
// GetExitCodeThread then gives the routine's result. The handle stays valid after the end
// until CloseHandle; closing it early does not stop or detach anything, the thread runs
// on. An exception that leaves a start routine ends the process.
#include "platform/core/wintypes.h"
#include "platform/sync/handle.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
inline constexpr DWORD STILL_ACTIVE = 259;

// Starts `start(parameter)` on a new thread (with CREATE_SUSPENDED, only once ResumeThread
// is called). The id is written to *threadId (when not null) before the thread can run.
// The security attributes and the stack size are not used (the default stack). Null with
// ERROR_INVALID_PARAMETER for a null routine or unknown flags, with
// ERROR_NOT_ENOUGH_MEMORY when no thread can be started.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, DWORD* threadId);

// The C runtime's form of CreateThread: the handle as an integer, 0 on failure (errno
// EAGAIN or EINVAL, GetLastError as CreateThread). initFlag is 0 or CREATE_SUSPENDED.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                         unsigned initFlag, unsigned* threadId);

// Lets a thread made with CREATE_SUSPENDED run. The suspend count before the call (1 for
// the first call on a suspended thread, 0 afterwards); (DWORD)-1 with ERROR_INVALID_HANDLE
// for a handle that is not an open thread.
DWORD ResumeThread(HANDLE thread);

// The calling thread's id: not 0, and unique among the running threads of the process; an
// ended thread's id comes back only after about a billion further threads.
DWORD GetCurrentThreadId();

// STILL_ACTIVE while the thread runs (or has not started), else the start routine's
// result. FALSE with ERROR_INVALID_HANDLE for a handle that is not an open thread, with
// ERROR_INVALID_PARAMETER for a null exitCode.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
