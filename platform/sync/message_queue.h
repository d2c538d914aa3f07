#pragma once
// Per-thread message queues for thread messages (there are no windows in this system).
// Every thread has its queue from the moment it has a thread id: a thread made by
// CreateThread or _beginthreadex before its start routine runs, any other thread (the
// process's first thread included) at its first call into this layer, which is also when
// it gets its id. So a message posted to an id that GetCurrentThreadId or CreateThread
// gave out is never lost while that thread runs. The queue goes away when its thread ends;
// posts to it then fail.
//
// A thread reads only its own queue. Posted messages come out in the order they were
// posted; a WM_QUIT from PostQuitMessage comes out after every posted message that the
// read's filter lets through.
#include "platform/core/wintypes.h"

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // GetTickCount() when the message was posted
    POINT pt;    // always 0, 0: there is no pointer
};
using LPMSG = MSG*;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

// Appends a message with a null hwnd to the queue of thread `threadId` and wakes the
// thread if it waits for input. FALSE with ERROR_INVALID_THREAD_ID when no running thread
// has that id (never given out, or the thread has ended).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Looks at the calling thread's queue without blocking. The filter is the range
// [filterMin, filterMax] of message ids; 0, 0 lets every message through, and WM_QUIT
// always passes. `hwnd` must be null or (HWND)-1 (thread messages only); any other value
// is refused with ERROR_INVALID_WINDOW_HANDLE. TRUE with the first message that passes,
// removed with PM_REMOVE; with PM_NOREMOVE it stays queued and counts as seen, so that
// MsgWaitForMultipleObjects no longer reports it as new input. FALSE when nothing passes.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);

// Blocks until a message passes the filter (as PeekMessageW) and removes it. 0 when it is
// WM_QUIT, -1 (with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_PARAMETER) for a refused
// hwnd or a null msg, otherwise non-zero.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);

// Asks the calling thread's own message loop to end: its next read, once the posted
// messages that pass the read's filter are out, gives WM_QUIT with wParam = exitCode.
void PostQuitMessage(int exitCode);

// Thread messages have no window to go to: nothing is dispatched, the result is 0.
LRESULT DispatchMessageW(const MSG* msg);

// The message id of a name, the same for every thread of the process and for every
// spelling of the name in another letter case: 0xC000 to 0xFFFF. 0 with
// ERROR_INVALID_PARAMETER for a null or empty name, with ERROR_NOT_ENOUGH_MEMORY once all
// ids are taken.
UINT RegisterWindowMessageW(LPCWSTR name);
