#include "platform/sync/thread.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/handle_table.h"
#include "platform/sync/thread_context.h"

namespace {

using platform::sync_detail::StateMutex;

class ThreadObject final : public platform::sync_detail::Waitable {
public:
    explicit ThreadObject(bool suspended) : suspendCount_(suspended ? 1 : 0) {}

    bool IsSignalled() const override { return ended_; }

    // On the new thread, before its routine: holds it while it is suspended.
    void WaitWhileSuspended() {
        std::unique_lock<std::mutex> lock(StateMutex());
        resumed_.wait(lock, [this] { return suspendCount_ == 0; });
    }

    DWORD Resume() {
        std::lock_guard<std::mutex> lock(StateMutex());
        const DWORD before = suspendCount_;
        if (suspendCount_ > 0 && --suspendCount_ == 0) resumed_.notify_all();
        return before;
    }

    // Written by the thread itself after its routine returned; read by Finish on the same thread.
    void SetResult(DWORD result) { result_ = result; }

    // The thread is gone: publish its exit code and release its waiters.
    void Finish() {
        std::lock_guard<std::mutex> lock(StateMutex());
        exitCode_ = result_;
        ended_ = true;
        WakeWaiters();
    }

    DWORD ExitCode() const {
        std::lock_guard<std::mutex> lock(StateMutex());
        return ended_ ? exitCode_ : STILL_ACTIVE;
    }

private:
    // Guarded by StateMutex.
    bool ended_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    DWORD suspendCount_;
    std::condition_variable resumed_;
    DWORD result_ = 0;
};

// Joins the threads made here one after the other and only then marks each one ended. A
// thread's thread_local objects are destroyed before the key destructors through which C
// libraries free what they keep for the thread, so a handle signalled at the end of the
// thread_locals could let the process leave, and those libraries tear down their keys at
// exit, while the thread still holds that data: it would never be freed. pthread_join
// returns only once the thread has gone entirely.
class Reaper {
public:
    // Starts the joining thread the first time; false when it cannot be started.
    bool Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return true;
        try {
            std::thread(&Reaper::Run, this).detach();
        } catch (const std::system_error&) {
            return false;
        }
        started_ = true;
        return true;
    }

    // On the ending thread, after its thread_locals: hands it over to be joined.
    void Take(pthread_t thread, std::shared_ptr<ThreadObject> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_.emplace_back(thread, std::move(object));
        ready_.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !ending_.empty(); });
            auto [thread, object] = std::move(ending_.front());
            ending_.pop_front();
            lock.unlock();
            pthread_join(thread, nullptr);
            object->Finish();
            object.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<pthread_t, std::shared_ptr<ThreadObject>>> ending_;
    bool started_ = false;
};

Reaper& TheReaper() {
    // Never destroyed: threads may still end while the process exits.
    static Reaper* reaper = new Reaper;
    return *reaper;
}

struct StartBlock {
    std::shared_ptr<ThreadObject> self;
    platform::sync_detail::ThreadContext context;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

void* Trampoline(void* raw) {
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(raw));
    std::shared_ptr<ThreadObject> self = start->self;
    platform::sync_detail::AdoptThreadContext(std::move(start->context),
                                              [self] { TheReaper().Take(pthread_self(), self); });
    self->WaitWhileSuspended();
    const LPTHREAD_START_ROUTINE routine = start->routine;
    const LPVOID parameter = start->parameter;
    start.reset();
    self->SetResult(routine(parameter));
    return nullptr;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, DWORD* threadId) {
    if (start == nullptr || (creationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::unique_ptr<StartBlock> block;
    try {
        block.reset(new StartBlock{std::make_shared<ThreadObject>((creationFlags & CREATE_SUSPENDED) != 0),
                                   platform::sync_detail::NewThreadContext(), start, parameter});
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const DWORD id = block->context.id;
    HANDLE handle = platform::sync_detail::OpenHandle(block->self);
    if (handle == nullptr) {
        platform::sync_detail::ForgetThreadContext(id);
        return nullptr;
    }
    // The id is known before the thread exists, so the caller's variable holds it before
    // the new thread can look at it.
    if (threadId != nullptr) *threadId = id;

    // Joinable: the reaper joins it at its end.
    pthread_t thread;
    const int rc = TheReaper().Start() ? pthread_create(&thread, nullptr, Trampoline, block.get()) : EAGAIN;
    if (rc != 0) {
        CloseHandle(handle);
        platform::sync_detail::ForgetThreadContext(id);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    block.release();  // the new thread owns it now
    return handle;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                         unsigned initFlag, unsigned* threadId) {
    if (start == nullptr || (initFlag & ~CREATE_SUSPENDED) != 0) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD id = 0;
    HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, start, argument,
                                 initFlag, threadId != nullptr ? threadId : &id);
    if (handle == nullptr) {
        errno = EAGAIN;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(handle);
}

DWORD ResumeThread(HANDLE handle) {
    auto thread = platform::sync_detail::ObjectOfType<ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    return thread->Resume();
}

DWORD GetCurrentThreadId() { return platform::sync_detail::CurrentThreadContext().id; }

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
    auto thread = platform::sync_detail::ObjectOfType<ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = thread->ExitCode();
    return TRUE;
}
