/*
 * Checks that a critical section counts the entries of its holder and keeps other threads out
 * until the last one is left. TryFromOtherThread is the probe for this: it asks from a new thread,
 * since the holder's own try would succeed.
 */
#include "platform/sync/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

BOOL TryFromOtherThread(CRITICAL_SECTION* section) {
    BOOL got = FALSE;
    std::thread([&] {
        got = TryEnterCriticalSection(section);
        // A successful probe gives the section back, so that it is not left held by a thread that
        // has ended.
        if (got) LeaveCriticalSection(section);
    }).join();
    // The join comes first, so got is written before it is read here.
    return got;
}

TEST(CriticalSection, HolderMayEnterAgainAndOthersWaitForTheLastLeave) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // A successful try counts as an entry too, so three leaves are needed: after two, one entry
    // still shuts others out.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EnterCriticalSection(&section);
    EXPECT_FALSE(TryFromOtherThread(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(TryFromOtherThread(&section)) << "one entry is still held";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(TryFromOtherThread(&section));
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, LeaveByAThreadThatDoesNotHoldItKeepsTheHoldersLock) {
#if defined(__SANITIZE_THREAD__)
    // The wrong thread's unlock is this case's whole point, and ThreadSanitizer rightly stops
    // at it: the case runs in the other builds.
    GTEST_SKIP() << "unlock by a thread that does not hold the lock, on purpose";
#endif
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    EnterCriticalSection(&section);
    std::thread([&] { LeaveCriticalSection(&section); }).join();
    EXPECT_FALSE(TryFromOtherThread(&section));
    // The stray leave took nothing from the holder's count, so this one is still the matching
    // leave.
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, SerialisesThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // A plain long, so increments that overlap could be lost and the total would fall short of 3 *
    // 20000 = 60000.
    long counter = 0;  // guarded by the section only
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            EnterCriticalSection(&section);
            EnterCriticalSection(&section);
            ++counter;
            LeaveCriticalSection(&section);
            LeaveCriticalSection(&section);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
    DeleteCriticalSection(&section);
}

}  // namespace
