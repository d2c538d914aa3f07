#pragma once
// Windows critical sections: a lock that the thread holding it may enter again (each Enter
// needs its own Leave). The structure is embedded by its owner, initialised once before use
// and deleted once after the last use; it must not be copied or moved while initialised.
//
// EnterCriticalSection blocks until the section is free or already held by the caller.
// TryEnterCriticalSection never blocks: TRUE when the caller now holds the section.
// LeaveCriticalSection must be called by the thread that holds the section; a Leave by
// any other thread, or one Leave too many, is ignored rather than releasing another
// thread's lock. DeleteCriticalSection on a section that some thread still holds, or
// using a section after it was deleted, is a fault of the caller, as on Windows.
#include <pthread.h>

#include "platform/core/wintypes.h"

struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
    DWORD spinCount;  // kept for InitializeCriticalSectionAndSpinCount; the lock does not spin
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// Always succeeds here; the spin count is remembered but has no effect.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
