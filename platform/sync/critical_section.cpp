#include "platform/sync/critical_section.h"

#include <cstdlib>

namespace {

void InitRecursive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive mutexes also check the owner on unlock (EPERM), which is what lets a Leave
    // from the wrong thread do no harm.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(mutex, &attr) != 0) {
        // Initialisation of a process-private mutex fails only without memory; Windows has
        // no failure path for InitializeCriticalSection either.
        std::abort();
    }
    pthread_mutexattr_destroy(&attr);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    InitRecursive(&section->mutex);
    section->spinCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    InitRecursive(&section->mutex);
    section->spinCount = spinCount;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(&section->mutex);
}
