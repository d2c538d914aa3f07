#pragma once
// The indexing service's in-process server registered into the test's machine root, as an
// administrator's set-up does with regsvr32, and COM initialised on the test's thread.
#include <gtest/gtest.h>

#include "platform/com/apartment.h"
#include "platform/com/class_registry.h"
#include "tests/support/com_servers.h"

namespace indexingserver {

class Registered {
public:
    Registered() {
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        testsupport::RegisterComServers({TESMIRA_INDEXING_SERVER});
    }
    ~Registered() { CoUninitialize(); }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
};

}  // namespace indexingserver
