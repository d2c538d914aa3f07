#include "dbserver/workers/job_events.h"

#include "foundation/errors/error_texts.h"
#include "platform/core/casefold.h"
#include "platform/core/last_error.h"
#include "platform/core/wformat.h"
#include "platform/sync/event.h"
#include "platform/sync/handle.h"
#include "platform/sync/thread.h"

JobEvents::~JobEvents() {
    for (HANDLE event : events_)
        if (event) CloseHandle(event);
}

bool JobEvents::mbCreate(const wchar_t* failureFormat) {
    for (HANDLE& event : events_) {
        if (event) continue;
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!event) {
            WorkerHost().mvLogError(platform::WFormat(failureFormat, GetSystemErrorText(GetLastError())));
            return false;
        }
    }
    return true;
}

void JobEvents::mvSet(int index) {
    if (events_[index]) SetEvent(events_[index]);
}

void JobEvents::mvReset(int index) {
    if (events_[index]) ResetEvent(events_[index]);
}

HANDLE StartWorkerThread(unsigned (*entry)(void*), void* object, void (*addRef)(void*), void (*release)(void*),
                         PlainProcessModuleLock& moduleLock, unsigned* threadId) {
    // Taken before the thread can run: the object outlives the thread even when its creator
    // lets go at once, and no database object of another thread can bring the module's
    // count to zero before the worker holds its lock.
    addRef(object);
    moduleLock.mvTake();
    const uintptr_t thread = _beginthreadex(nullptr, 0, entry, object, 0, threadId);
    if (!thread) {
        const DWORD error = GetLastError();
        moduleLock.mvGiveBack();
        release(object);
        SetLastError(error);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(thread);
}

int CompareNoCase(const std::wstring& a, const std::wstring& b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        const wchar_t x = platform::UpperCaseOf(a[i]), y = platform::UpperCaseOf(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
