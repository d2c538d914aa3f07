#pragma once
// Inside of the sync layer only: thread ids and the message queue that goes with each.
#include <deque>
#include <functional>
#include <memory>

#include "platform/core/wintypes.h"
#include "platform/sync/message_queue.h"
#include "platform/sync/wait_core.h"

namespace platform::sync_detail {

// One thread's queue of posted messages. Every member is used with StateMutex held.
class MessageQueue final : public Waitable {
public:
    // Signalled while it holds a message (or a quit request) that no read has shown yet.
    bool IsSignalled() const override;

    void Post(const MSG& msg);
    void PostQuit(int exitCode);
    // The first message that passes the filter (WM_QUIT always passes; a quit request
    // only when no posted message passes); removed when `remove`, else marked as seen.
    bool Take(MSG* out, UINT filterMin, UINT filterMax, bool remove);

private:
    struct Entry {
        MSG msg;
        bool seen;
    };
    std::deque<Entry> posted_;
    bool quit_ = false;
    bool quitSeen_ = false;
    int quitCode_ = 0;
};

struct ThreadContext {
    DWORD id = 0;
    std::shared_ptr<MessageQueue> queue;
};

// The calling thread's context; a thread that this layer did not start gets its id and
// queue here at its first call.
const ThreadContext& CurrentThreadContext();

// A new id with its queue, reachable by PostThreadMessageW at once. Throws std::bad_alloc.
ThreadContext NewThreadContext();

// First call on a thread started by this layer: the thread takes `context` as its own.
// `atExit` runs when the thread's thread-local objects are destroyed, after its queue
// stopped taking messages.
void AdoptThreadContext(ThreadContext context, std::function<void()> atExit);

// Unregisters the queue of a thread that will never run (its start failed).
void ForgetThreadContext(DWORD id);

// The queue of a running thread, or null.
std::shared_ptr<MessageQueue> QueueOf(DWORD id);

}  // namespace platform::sync_detail
