// tlgdump FILE: prints the intact records of a binary application log, one line each:
//   YYYY-MM-DD HH:MM:SS.mmm  0xHRESULT  error|note  application  [source]  text
// (the source in brackets only when the record has one).
// Line breaks inside a text are shown as " | ". A damaged tail ends the listing, with a note
// of how many bytes were left unread. Exit code 0, or 1 when the file cannot be read.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/core/utf16.h"
#include "tests/support/err_log_records.h"

namespace {

std::string OneLine(const std::wstring& text) {
    std::string out;
    for (char c : platform::ToUtf8(text)) {
        if (c == '\r') continue;
        if (c == '\n')
            out += " | ";
        else
            out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tlgdump FILE\n");
        return 1;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(argv[1], error);
    if (error) {
        std::fprintf(stderr, "tlgdump: %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    size_t read = 0;
    for (const testsupport::ErrLogEntry& e : testsupport::ReadErrLog(argv[1], &read)) {
        const uint16_t* t = e.time;
        const std::string source = e.source.empty() ? std::string() : "[" + OneLine(e.source) + "]  ";
        std::printf("%04u-%02u-%02u %02u:%02u:%02u.%03u  0x%08X  %-5s  %s  %s%s\n", t[0], t[1], t[3], t[4], t[5], t[6],
                    t[7], e.hr, e.kind == 0x2000 ? "error" : "note", OneLine(e.app).c_str(), source.c_str(),
                    OneLine(e.text).c_str());
    }
    if (read < size) std::printf("(a damaged tail of %ju bytes follows)\n", size - read);
    return 0;
}
