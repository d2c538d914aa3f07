#pragma once
// What the two kinds of worker share around their threads: the pair of manual-reset job
// events (event 0 carries the first hand-over, event 1 every later one), and the start of a
// thread that holds a reference on its object, and in a plain process the module's lock,
// from before it runs.
#include "dbserver/workers/worker_host.h"
#include "platform/core/wintypes.h"

class JobEvents {
public:
    JobEvents() = default;
    ~JobEvents();
    JobEvents(const JobEvents&) = delete;
    JobEvents& operator=(const JobEvents&) = delete;

    // Makes the events that do not exist yet (non-signalled). When one cannot be made: the
    // error event `failureFormat` with the system's text of the error, and false.
    bool mbCreate(const wchar_t* failureFormat);
    // Sets event `index` once it exists.
    void mvSet(int index);
    void mvReset(int index);
    // Null before mbCreate made it.
    HANDLE get(int index) const { return events_[index]; }

private:
    HANDLE events_[2] = {nullptr, nullptr};
};

// Starts entry(object) on a new thread after taking a reference on the object and the
// plain-process module lock for the thread, which gives both back at its end. When the
// thread does not start both are given back here, and the result is null with GetLastError
// set. The caller must hold a reference of its own.
HANDLE StartWorkerThread(unsigned (*entry)(void*), void* object, void (*addRef)(void*), void (*release)(void*),
                         PlainProcessModuleLock& moduleLock, unsigned* threadId);

// Orders texts as the system compares names: each character by its upper-case form.
int CompareNoCase(const std::wstring& a, const std::wstring& b);
