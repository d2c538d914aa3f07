// The program's exported entry, as an outside caller finds it: by its plain name in the
// dynamic symbol table of the built program, which lists nothing else of the program's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(ExportedEntry, TheProgramExportsProcessExportedBomUnderItsPlainNameAlone) {
    const std::string command = std::string("nm -D --defined-only '") + TESMIRA_DBSERVER_EXE + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) listing += buffer;
    ASSERT_EQ(pclose(pipe), 0) << listing;
    EXPECT_NE(listing.find(" T ProcessExportedBOM\n"), std::string::npos) << listing;
    // Only the entry is code of the program's own; the sanitizer runtime adds data symbols.
    size_t functions = 0;
    for (size_t at = listing.find(" T "); at != std::string::npos; at = listing.find(" T ", at + 1)) ++functions;
    EXPECT_EQ(functions, 1u) << listing;
}

}  // namespace
