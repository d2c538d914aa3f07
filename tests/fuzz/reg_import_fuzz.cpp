// Parses outside bytes as a registry file for `reg import`; nothing is written to a hive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/tool/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<regtool::FileChange> changes;
    std::wstring message;
    regtool::ParseRegFile(std::string(reinterpret_cast<const char*>(data), size), &changes, &message);
    return 0;
}
