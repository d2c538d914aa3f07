#pragma once
// A scratch folder of one fuzz run under /tmp, made at the first call and removed with what
// it holds when the run ends (a run that crashes leaves it, beside its artifact).
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace fuzzing {

// The path lives in a plain array: the handler that removes the folder at exit runs after the
// destructors of static objects made later than its registration.
inline const char* RunFolder() {
    static char path[] = "/tmp/tesmira-fuzz-XXXXXX";
    static const bool made = [] {
        if (!mkdtemp(path)) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        });
        return true;
    }();
    (void)made;
    return path;
}

// Gives the run a machine root of its own unless the caller gave one (scripts/fuzz does).
inline void UseOwnRootUnlessGiven() {
    if (!std::getenv("TESMIRA_ROOT")) setenv("TESMIRA_ROOT", RunFolder(), 1);
}

}  // namespace fuzzing
