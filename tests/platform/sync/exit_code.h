#pragma once
// The exit code of a thread handle, with a test failure when the handle is not a thread.
#include <gtest/gtest.h>

#include "platform/sync/thread.h"

inline DWORD ExitCodeOf(HANDLE thread) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}
