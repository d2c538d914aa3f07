#pragma once
// The wait of a test for another process's or thread's progress: polls `done` every `poll`
// until it holds, for at most `bound` of real time. Header-only.
#include <chrono>
#include <thread>

namespace testsupport {

template <class Done>
bool Eventually(Done done, std::chrono::milliseconds bound = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace testsupport
