/*
 * Holds the registry from thread id to message queue, each thread's own context, and the queue's
 * logic. A thread either adopts a context made before it started or gets one at its first
 * CurrentThreadContext call; its thread-local state unregisters the id at the end. Two locks are
 * in play: the registry's mutex guards the ids and the map, while the MessageQueue methods take no
 * lock and rely on the caller holding StateMutex.
 */
#include "platform/sync/thread_context.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/sync/system_time.h"

namespace platform::sync_detail {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
    DWORD lastId = 0;
};

Registry& Reg() {
    // Never destroyed: threads that outlive main still unregister at their end.
    static Registry* registry = new Registry;
    return *registry;
}

// The first thread-local object of every thread that reaches this layer, and so the last
// one destroyed: the thread counts as ended only when everything else of it is gone.
struct ThreadState {
    ThreadContext context;
    std::function<void()> atExit;

    ~ThreadState() {
        // Unregisters before atExit runs, so posts to the id already fail when the hook reports
        // the end. Id 0 means the thread never got a context.
        if (context.id != 0) ForgetThreadContext(context.id);
        if (atExit) atExit();
    }
};

ThreadState& State() {
    static thread_local ThreadState state;
    return state;
}

}  // namespace

bool MessageQueue::IsSignalled() const {
    for (const Entry& entry : posted_) {
        if (!entry.seen) return true;
    }
    return quit_ && !quitSeen_;
}

void MessageQueue::Post(const MSG& msg) {
    posted_.push_back(Entry{msg, false});
    WakeWaiters();
}

void MessageQueue::PostQuit(int exitCode) {
    quit_ = true;
    // A repeated request replaces the exit code and counts as new input again, even if the earlier
    // one was seen.
    quitSeen_ = false;
    quitCode_ = exitCode;
    WakeWaiters();
}

// Scans from the oldest message and skips those outside the filter without disturbing them: with
// 0x8000 then 0x401 queued, a filter of 0x400 to 0x4FF takes 0x401 and leaves 0x8000.
bool MessageQueue::Take(MSG* out, UINT filterMin, UINT filterMax, bool remove) {
    const bool everything = filterMin == 0 && filterMax == 0;
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
        const UINT id = it->msg.message;
        if (everything || id == WM_QUIT || (id >= filterMin && id <= filterMax)) {
            *out = it->msg;
            if (remove) {
                posted_.erase(it);
            } else {
                it->seen = true;
            }
            return true;
        }
    }
    // The quit request is a flag, not an entry, which is how it stays behind the posted messages.
    // Its message is built here, so its time is that of the read.
    if (quit_) {
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<intptr_t>(quitCode_)), 0, GetTickCount(), {0, 0}};
        if (remove) {
            quit_ = false;
        } else {
            quitSeen_ = true;
        }
        return true;
    }
    return false;
}

ThreadContext NewThreadContext() {
    Registry& reg = Reg();
    ThreadContext context;
    context.queue = std::make_shared<MessageQueue>();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Multiples of 4 as on Windows; 2^30 threads would be needed before an id comes back.
    do {
        // Starts at 4 and skips 0 after a wrap, because 0 marks a context not yet set, and also
        // skips ids still registered.
        reg.lastId += 4;
    } while (reg.lastId == 0 || reg.queues.count(reg.lastId) != 0);
    context.id = reg.lastId;
    reg.queues.emplace(context.id, context.queue);
    return context;
}

const ThreadContext& CurrentThreadContext() {
    ThreadState& state = State();
    if (state.context.id == 0) state.context = NewThreadContext();
    return state.context;
}

void AdoptThreadContext(ThreadContext context, std::function<void()> atExit) {
    ThreadState& state = State();
    // Must come before any CurrentThreadContext call on this thread: that would register an id of
    // its own, which this assignment would overwrite and leave in the registry.
    state.context = std::move(context);
    state.atExit = std::move(atExit);
}

void ForgetThreadContext(DWORD id) {
    Registry& reg = Reg();
    std::shared_ptr<MessageQueue> queue;  // freed after the lock is left
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.queues.find(id);
    if (it != reg.queues.end()) {
        queue = std::move(it->second);
        reg.queues.erase(it);
    }
}

std::shared_ptr<MessageQueue> QueueOf(DWORD id) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.queues.find(id);
    // The reference is copied under the lock, so the queue survives a ForgetThreadContext that
    // follows.
    return it == reg.queues.end() ? nullptr : it->second;
}

}  // namespace platform::sync_detail
