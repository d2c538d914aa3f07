/*
 * Checks how threads start, suspend, resume and end, and that a thread's handle is signalled only
 * after its clean-up has run. The thread functions leave traces in file-wide atomics or in their
 * exit code, and the test reads them after waiting on the handle. Events hold a thread at a known
 * point, so that its running state can be checked without a race.
 */
#include "platform/sync/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "tests/platform/sync/exit_code.h"

namespace {

// Both flags are set by clean-up at the thread's end and read by the test right after the wait,
// without a delay.
std::atomic<bool> lastThreadLocalGone{false};
std::atomic<bool> libraryDataGone{false};

struct LateCleanup {
    ~LateCleanup() { lastThreadLocalGone = true; }
};

// What a C library keeps per thread under a key of its own: its destructor runs after every
// thread_local object, and is slow here so that a handle signalled before it would be seen.
pthread_key_t LibraryKey() {
    // A static local is initialised once even when several threads arrive together, so they all
    // share one key.
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, [](void*) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            libraryDataGone = true;
        });
        return k;
    }();
    return key;
}

DWORD WaitThenReturn42(LPVOID go) {
    // Built when control reaches this line, so its destructor is registered from within the
    // running thread.
    thread_local LateCleanup cleanup;  // made after the thread's own bookkeeping
    (void)cleanup;
    // A key's destructor runs only for threads that stored a non-null value. The address serves as
    // that value, and the destructor ignores it.
    pthread_setspecific(LibraryKey(), &libraryDataGone);
    WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
    return 42;
}

TEST(Thread, HandleSignalsOnlyOnceTheThreadAndItsThreadLocalsAreGone) {
    lastThreadLocalGone = false;
    libraryDataGone = false;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn42, go, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // The thread is held by the event, so a wait of zero must time out and the exit code must
    // still read STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    EXPECT_EQ(ExitCodeOf(thread), STILL_ACTIVE);

    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(lastThreadLocalGone);
    // The key's destructor sleeps 50 ms before it sets this flag, so a handle signalled ahead of
    // it would find the flag false.
    EXPECT_TRUE(libraryDataGone) << "a library's per-thread data outlived the signalled handle";
    EXPECT_EQ(ExitCodeOf(thread), 42u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    CloseHandle(thread);
    CloseHandle(go);
}

unsigned ReturnOwnId(void*) { return GetCurrentThreadId(); }

TEST(Thread, BeginThreadExGivesTheIdTheThreadSeesAsItsOwn) {
    unsigned id = 0;
    // _beginthreadex returns an integer, hence the cast; its failure value 0 becomes a null
    // handle.
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ReturnOwnId, nullptr, 0, &id));
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // The thread returned the id it sees itself, which must match the one written through the last
    // argument.
    EXPECT_EQ(ExitCodeOf(thread), id);
    CloseHandle(thread);
}

std::atomic<int> runs{0};
DWORD CountRun(LPVOID) { return static_cast<DWORD>(++runs); }

TEST(Thread, ASuspendedThreadRunsOnlyAfterResume) {
    // The counter outlives the test, so it is set back in case the test is repeated in one
    // process.
    runs = 0;
    HANDLE thread = CreateThread(nullptr, 0, CountRun, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    EXPECT_EQ(runs, 0);
    // The result is the suspend count before the call: 1 for a thread that was suspended, and 0
    // further down, once it has ended.
    EXPECT_EQ(ResumeThread(thread), 1u);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ResumeThread(thread), 0u);
    CloseHandle(thread);
}

TEST(Thread, RefusedRequests) {
    SetLastError(0);
    // Without a start function there is nothing to run. CreateThread reports this with a null
    // handle, _beginthreadex with 0.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD code = 0;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(event, &code)) << "an event is not a thread";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // ResumeThread signals failure with -1 as a DWORD, since 0 is a normal count.
    EXPECT_EQ(ResumeThread(event), static_cast<DWORD>(-1));
    CloseHandle(event);
}

}  // namespace
