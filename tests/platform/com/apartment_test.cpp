/*
 * Steps one thread through COM initialisation, refusal and release, where each result depends on
 * the count and model left by the calls before it.
 */
#include "platform/com/apartment.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Apartment, CountsAndModelsFollowWindows) {
    EXPECT_FALSE(platform::IsComInitialized());
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                   nullptr, EOAC_NONE, nullptr),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is a success and adds to the count, while the refused change of model below adds
    // nothing; hence two undos later.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                   nullptr, EOAC_NONE, nullptr),
              S_OK);
    // Security can be set once per process.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), RPC_E_TOO_LATE);

    // Count and model belong to a thread, so this one starts uninitialised and may choose the
    // other model.
    std::thread other([] {
        EXPECT_FALSE(platform::IsComInitialized());
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
    other.join();

    CoUninitialize();
    EXPECT_TRUE(platform::IsComInitialized());  // two successful calls, one undone
    CoUninitialize();
    EXPECT_FALSE(platform::IsComInitialized());
    CoUninitialize();  // one too many does nothing
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // a new model after the last undo
    CoUninitialize();
}
