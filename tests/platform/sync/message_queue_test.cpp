/*
 * Exercises the message queue that each thread has: posting by thread id, peeking, blocking reads,
 * waits that end on new input, the quit request and registered message ids. Tests either post to
 * their own thread and read back, or post to a thread that reports what it read through its exit
 * code. The tests run on one thread and so share its queue, which is why those that post to
 * themselves also take their messages out.
 */
#include "platform/sync/message_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/winerror.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "tests/platform/sync/exit_code.h"

namespace {

// The start of a thread that has to look at its queue: make it (a peek for one id),
// then wait for input alone, then take what came.
DWORD WaitForGoThenReadQueue(LPVOID go) {
    WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
    MSG msg;
    // The filter lets only WM_USER through, so WM_APP + 1 stays unseen. A peek that showed it
    // would make it old input, and the wait below could then block for good.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // With no handles in the list, input is reported as WAIT_OBJECT_0 + 0.
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) return 1;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return 2;
    // Number and wParam are added so that one exit code proves both; 1 and 2 are left for the two
    // failures above.
    return static_cast<DWORD>(msg.message + msg.wParam);
}

TEST(MessageQueue, AMessagePostedBeforeTheThreadLooksIsNotLost) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitForGoThenReadQueue, go, 0, &id);
    // The thread is held at the event until after this post, so it cannot have looked at its queue
    // for messages yet.
    ASSERT_TRUE(PostThreadMessageW(id, WM_APP + 1, 5, 0));
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread), WM_APP + 1 + 5);
    CloseHandle(thread);
    CloseHandle(go);
}

DWORD ReturnAtOnce(LPVOID) { return 0; }

TEST(MessageQueue, PostsToAnEndedOrUnknownThreadFail) {
    DWORD id = 0;
    // Starting suspended keeps the thread from ending before the first post. After the resume and
    // the wait, the same id must be refused.
    HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, CREATE_SUSPENDED, &id);
    EXPECT_TRUE(PostThreadMessageW(id, WM_USER, 0, 0)) << "a suspended thread has its queue already";
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    for (DWORD bad : {id, static_cast<DWORD>(0), static_cast<DWORD>(0x7FFFFFF0)}) {
        // Cleared each round, so that an error left from the round before cannot pass the check.
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageW(bad, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    }
}

TEST(MessageQueue, MsgWaitReportsInputAfterTheHandlesAndOnlyForUnseenPostedMessages) {
    HANDLE events[] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    MSG msg;
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);

    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 7, 0, 0));
    // Input takes the index after the last handle, here 2. The wait neither removes the message
    // nor marks it as seen, so the next line gets the same answer.
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, QS_POSTMESSAGE), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, QS_KEY | QS_TIMER), WAIT_TIMEOUT)
        << "a posted message is not key or timer input";
    SetEvent(events[1]);
    // The message is still new and the second event is set as well: the handle wins, with its
    // index 1.
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    ResetEvent(events[1]);

    // A peek that leaves the message queued has shown it: it is no longer new input.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    // A peek whose filter holds the message back has not.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 8, 0, 0));
    // Two messages are queued, but neither is WM_USER. The peek finds nothing and WM_USER + 8
    // stays new.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 2);

    std::vector<UINT> drained;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) drained.push_back(msg.message);
    // Having been peeked at does not move a message: the older one still comes out first.
    EXPECT_EQ(drained, (std::vector<UINT>{WM_USER + 7, WM_USER + 8}));
    for (HANDLE e : events) CloseHandle(e);
}

TEST(MessageQueue, FiltersOrderAndTheQuitMessage) {
    const DWORD self = GetCurrentThreadId();
    PostThreadMessageW(self, WM_USER + 2, 20, 21);
    PostThreadMessageW(self, WM_USER + 1, 10, 11);
    // Made before WM_USER + 3 is posted, yet delivered after it, as the reads below show.
    PostQuitMessage(3);
    PostThreadMessageW(self, WM_USER + 3, 30, 31);

    MSG msg;
    // The filter takes the second message out past the older WM_USER + 2, which stays at the head.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 1, WM_USER + 1, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1u);
    EXPECT_EQ(msg.wParam, 10u);
    EXPECT_EQ(msg.lParam, 11);
    EXPECT_EQ(msg.hwnd, nullptr);

    // The quit request waits until the posted messages that the filter lets through are out.
    ASSERT_NE(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_USER + 2u);
    ASSERT_NE(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_USER + 3u);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit request is taken once";

    // WM_QUIT posted as a message passes any filter and ends GetMessageW too.
    PostThreadMessageW(self, WM_QUIT, 9, 0);
    EXPECT_EQ(GetMessageW(&msg, nullptr, WM_USER, WM_USER), 0);
    EXPECT_EQ(msg.wParam, 9u);
}

TEST(MessageQueue, WindowHandlesAreRefused) {
    MSG msg;
    // Any value that is neither null nor -1 would do here; the cast goes through intptr_t to reach
    // pointer width.
    HWND window = reinterpret_cast<HWND>(static_cast<intptr_t>(0x1234));
    SetLastError(0);
    EXPECT_FALSE(PeekMessageW(&msg, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // An error gives -1, which is also true in a condition, so a read loop has to compare with 0.
    EXPECT_EQ(GetMessageW(&msg, window, 0, 0), -1);
    // Gives the next peek something to find, since the refused calls need no message.
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), 0, 0, PM_REMOVE))
        << "(HWND)-1 means thread messages";
    EXPECT_EQ(DispatchMessageW(&msg), 0);
}

// The loop runs while the result is above 0, so it ends on WM_QUIT and also on an error. The sum
// of the wParam values becomes the exit code.
DWORD GetMessageUntilQuit(LPVOID) {
    MSG msg;
    DWORD sum = 0;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) sum += static_cast<DWORD>(msg.wParam);
    return sum;
}

TEST(MessageQueue, GetMessageBlocksUntilAPostArrives) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, GetMessageUntilQuit, nullptr, 0, &id);
    // The posts run alongside the thread's start and its reads. 1 + 2 + ... + 100 = 100 * 101 / 2
    // = 5050, so a lost message would change the sum.
    for (WPARAM i = 1; i <= 100; ++i) ASSERT_TRUE(PostThreadMessageW(id, WM_USER, i, 0));
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread), 5050u);
    CloseHandle(thread);
}

// Asks with an all lower-case spelling from another thread and returns the id as the exit code.
DWORD RegisterQuitName(LPVOID) { return RegisterWindowMessageW(L"_quitmainthreadmsg"); }

TEST(RegisterWindowMessage, OneNameOneIdInEveryThreadAndLetterCase) {
    const UINT id = RegisterWindowMessageW(L"_QuitMainThreadMsg");
    // Registered messages have the range 0xC000 to 0xFFFF to themselves, so they cannot meet
    // WM_USER or WM_APP numbers.
    EXPECT_GE(id, 0xC000u);
    EXPECT_LE(id, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageW(L"_QUITMAINTHREADMSG"), id);
    HANDLE thread = CreateThread(nullptr, 0, RegisterQuitName, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    EXPECT_EQ(ExitCodeOf(thread), id);
    CloseHandle(thread);

    const UINT other = RegisterWindowMessageW(L"AnotherMessage");
    EXPECT_NE(other, id);
    EXPECT_GE(other, 0xC000u);

    for (LPCWSTR bad : {static_cast<LPCWSTR>(nullptr), L""}) {
        SetLastError(0);
        // Zero lies outside that range and can therefore stand for failure.
        EXPECT_EQ(RegisterWindowMessageW(bad), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

}  // namespace
