// Loads outside bytes as a command-stack file; a load either gives the entries or fails with
// the stack's own error, and what loaded saves and loads again to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "dbserver/cmdstack/persisted_cmd_stack.h"
#include "tests/fuzz/fuzz_folder.h"
#include "platform/com/com_error.h"
#include "platform/core/utf16.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseOwnRootUnlessGiven();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = std::string(fuzzing::RunFolder()) + "/stack.cmd";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    const std::wstring widePath = platform::FromUtf8(path);
    std::vector<std::string> loaded;
    try {
        PersistedCmdStack stack(widePath);
        for (const auto& entry : stack) loaded.emplace_back(reinterpret_cast<const char*>(entry->data), entry->size);
        if (stack.mbEmpty()) return 0;
        stack.mvSave();
    } catch (const _com_error&) {
        return 0;
    }
    PersistedCmdStack again(widePath);
    size_t i = 0;
    for (const auto& entry : again) {
        if (i >= loaded.size() || loaded[i] != std::string(reinterpret_cast<const char*>(entry->data), entry->size))
            std::abort();
        ++i;
    }
    if (i != loaded.size()) std::abort();
    return 0;
}
