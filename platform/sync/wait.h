#pragma once
// Waits on handles of this layer (events and threads), with the Windows rules:
// - wait-any: when several objects are signalled the one with the lowest index is
//   returned, and only that one is consumed (an auto-reset event that is signalled but
//   not returned stays signalled);
// - the time-out is in milliseconds on the installed clock (platform/sync/clock.h);
//   INFINITE waits without limit, 0 only looks;
// - a thread handle is signalled once its thread has ended; a handle may be closed by
//   another thread during the wait, which then goes on with the object.
// Waiting until all objects are signalled is not offered: it is refused with
// ERROR_NOT_SUPPORTED.
#include "platform/core/wintypes.h"
#include "platform/sync/handle.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;  // no object of this layer is ever abandoned
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Kinds of queue input for MsgWaitForMultipleObjects. Only posted messages ever arrive
// here; the other kinds are accepted and never present.
inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
inline constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
inline constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
inline constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// WAIT_OBJECT_0 + index, WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_PARAMETER (no
// handles, more than MAXIMUM_WAIT_OBJECTS, a null array), ERROR_INVALID_HANDLE (a handle
// that is not open) or ERROR_NOT_SUPPORTED (waitAll).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// As WaitForMultipleObjects (at most MAXIMUM_WAIT_OBJECTS - 1 handles, none at all is
// allowed), and also returns WAIT_OBJECT_0 + count when the calling thread's queue holds a
// message of a kind in wakeMask (QS_POSTMESSAGE, QS_ALLPOSTMESSAGE, or a mask that holds
// them such as QS_ALLINPUT) that no PeekMessageW or GetMessageW has shown yet. A message
// posted before the wait began counts, so none is missed; one that a PeekMessageW with
// PM_NOREMOVE already returned does not, so a loop that leaves messages queued does not
// spin. Signalled handles go before queue input.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);
