// The icon library stand-in, loaded as the dialog loads it.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>

#include "suite/pictorin/pictorin.h"

namespace {

using IconExport = const PictorinIcon* (*)(const wchar_t*, unsigned int);

// The PNG header's width of an icon.
unsigned Width(const PictorinIcon* icon) {
    // A PNG starts with 8 bytes of signature, then 4 of chunk length and 4 of chunk type, so the
    // width stands at offset 16, highest byte first. Bytes 0, 0, 0, 32 give 32. The caller must
    // have checked that the data is long enough.
    const unsigned char* p = icon->png + 16;
    return static_cast<unsigned>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

TEST(PictorinTest, TheLibraryGivesItsInboxIconAsPngInTwoSizesAndNothingElse) {
    void* library = dlopen(PICTORIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto icon = reinterpret_cast<IconExport>(dlsym(library, "ghLoadZQPngImageIconAsPerDPI"));
    ASSERT_NE(icon, nullptr);
    // Size codes 3 and 1 give 32 and 16 pixels and code 2 gives nothing. Names match by exact
    // case, and a null name yields no icon.
    const struct {
        const wchar_t* name;
        unsigned sizeCode;
        unsigned width;  // 0: no icon
    } cases[] = {{L"PNG_INBOX", 3, 32}, {L"PNG_INBOX", 1, 16}, {L"PNG_INBOX", 2, 0},
                 {L"png_inbox", 3, 0},  {L"PNG_OUTBOX", 3, 0}, {nullptr, 3, 0}};
    for (const auto& c : cases) {
        const PictorinIcon* found = icon(c.name, c.sizeCode);
        if (c.width == 0) {
            EXPECT_EQ(found, nullptr) << c.sizeCode;
            continue;
        }
        ASSERT_NE(found, nullptr);
        // Must come before Width, which reads up to byte 19.
        ASSERT_GT(found->size, 24u);
        EXPECT_EQ(std::memcmp(found->png, "\x89PNG\r\n\x1a\n", 8), 0);
        EXPECT_EQ(Width(found), c.width);
        EXPECT_EQ(icon(c.name, c.sizeCode), found);  // the same handle each time
    }
    // Stays behind the last use of an icon, whose data may be unmapped together with the library.
    dlclose(library);
}

}  // namespace
