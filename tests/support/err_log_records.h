#pragma once
// The records of a binary application log file, for tests that check what a component logged.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/utf16.h"

namespace testsupport {

struct ErrLogEntry {
    uint16_t time[8] = {};  // SYSTEMTIME: year, month, day of week, day, hour, minute, second, ms
    uint32_t hr = 0;
    uint32_t kind = 0;
    std::wstring app, source, text;
};

// Every intact record of the file at `path`, in order (none when it does not exist).
// `*intactBytes` (may be null) gets how many bytes of the file those records take.
inline std::vector<ErrLogEntry> ReadErrLog(const std::string& path, size_t* intactBytes = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    std::vector<ErrLogEntry> entries;
    size_t at = 0;
    while (bytes.size() - at >= 40) {
        uint32_t total = le32(at);
        uint32_t a = le32(at + 28) & 0x7FFFFFFF, s = le32(at + 32) & 0x7FFFFFFF, t = le32(at + 36) & 0x7FFFFFFF;
        if (total != 40 + a + s + t || total > bytes.size() - at) break;
        ErrLogEntry e;
        for (int i = 0; i < 8; ++i)
            e.time[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at + 4 + 2 * i]) |
                                              static_cast<unsigned char>(bytes[at + 5 + 2 * i]) << 8);
        e.hr = le32(at + 20);
        e.kind = le32(at + 24);
        e.app = platform::FromUtf16LE(bytes.data() + at + 40, a);
        e.source = platform::FromUtf16LE(bytes.data() + at + 40 + a, s);
        e.text = platform::FromUtf16LE(bytes.data() + at + 40 + a + s, t);
        entries.push_back(e);
        at += total;
    }
    if (intactBytes) *intactBytes = at;
    return entries;
}

}  // namespace testsupport
