// Loads outside bytes as a string file and looks up what it defined, following aliases.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/strings/lan_reader.h"
#include "foundation/strings/str_file.h"
#include "platform/core/utf16.h"
#include "tests/fuzz/fuzz_folder.h"

// A string file's loader reads the registry: a root of its own, never the user's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseOwnRootUnlessGiven();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lan::DecodeLanText(std::string_view(reinterpret_cast<const char*>(data), size));

    // The file reader opens a path: an in-memory file stands in for it.
    static const int fd = memfd_create("string-file", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    static const std::wstring path = platform::FromUtf8("/proc/self/fd/" + std::to_string(fd));
    StrFile file;
    if (file.miLoadFile(path.c_str()) != lan::kLoaded) return 0;
    for (int id : {0, 1, 98, 99, 1000, 65535})
        for (const wchar_t* section : {L"", L"ErrorCodes", L"Main"}) file.mpoGetString(id, section);
    return 0;
}
