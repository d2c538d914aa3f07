#include "platform/core/secure_wipe.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/utf16.h"

namespace {

TEST(SecureWipeTest, TheWholeBufferGoesNotOnlyTheText) {
    std::string narrow(200, 'p');
    narrow.resize(3);  // the rest of the old text is still in the buffer
    const char* bytes = narrow.data();
    const size_t capacity = narrow.capacity();
    platform::SecureWipe(narrow);
    EXPECT_TRUE(narrow.empty());
    ASSERT_EQ(narrow.data(), bytes);
    EXPECT_TRUE(std::all_of(bytes, bytes + capacity, [](char c) { return c == 0; }));

    std::wstring wide(100, L'p');
    wide.resize(1);
    const wchar_t* units = wide.data();
    const size_t wideCapacity = wide.capacity();
    platform::SecureWipe(wide);
    EXPECT_TRUE(std::all_of(units, units + wideCapacity, [](wchar_t c) { return c == 0; }));
}

TEST(SecureWipeTest, TheUtf16AndUtf8FormsOfATextNeverGrowSoLeaveNoCopyBehind) {
    // Characters outside the basic plane take four bytes in either form: a buffer sized for
    // fewer per character would have grown, freeing a copy of the text's start.
    std::wstring text(50, L'\U0001F511');
    text += L"pw\xE9\x20AC";
    const std::string utf16 = platform::ToUtf16LE(text);
    const std::string utf8 = platform::ToUtf8(text);
    struct Case {
        const char* name;
        const std::string& bytes;
        size_t size;
    };
    for (const Case& c : {Case{"UTF-16", utf16, 208u}, Case{"UTF-8", utf8, 207u}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes.size(), c.size);
        EXPECT_EQ(c.bytes.capacity(), c.bytes.size());
    }
}

}  // namespace
