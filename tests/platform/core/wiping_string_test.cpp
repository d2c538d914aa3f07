/*
 * Checks that a string type meant for secrets leaves no text behind in memory it gives up. The
 * tests plug in an allocator that records released blocks without freeing them, so their bytes can
 * still be read once the string has let go. The fixture frees those blocks after each test. For
 * short texts, which need no block, the test looks into the storage of the object itself.
 */
#include "platform/core/wiping_string.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Hands out blocks as the standard allocator does but keeps every released one until the test
// is over, so that what was left in it can be read.
struct KeptBlocks {
    // The size is in bytes, not characters, so wide text is checked to its end.
    struct Block {
        const unsigned char* bytes;
        size_t size;
    };
    // A single list for the whole process, shared by allocators of any element type.
    static std::vector<Block>& Released() {
        static std::vector<Block> released;
        return released;
    }
    // The list is cleared after freeing, so that a second call cannot free a block twice.
    static void FreeAll() {
        for (const Block& b : Released()) ::operator delete(const_cast<unsigned char*>(b.bytes));
        Released().clear();
    }
};

template <class T>
struct KeepingAllocator {
    using value_type = T;
    KeepingAllocator() = default;
    // Containers may rebind an allocator to another element type, which needs this conversion.
    template <class U>
    KeepingAllocator(const KeepingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    // Keeping the block also stops a later allocation from reusing its address and overwriting
    // what is to be inspected.
    void deallocate(T* p, size_t n) noexcept {
        KeptBlocks::Released().push_back({reinterpret_cast<const unsigned char*>(p), n * sizeof(T)});
    }
    // With no state of their own, allocators are interchangeable, so a move may hand over the
    // buffer.
    friend bool operator==(const KeepingAllocator&, const KeepingAllocator&) noexcept { return true; }
};

using Observed = platform::BasicWipingString<wchar_t, KeepingAllocator<wchar_t>>;

bool AllZero(const unsigned char* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

class WipingStringTest : public ::testing::Test {
protected:
    ~WipingStringTest() override { KeptBlocks::FreeAll(); }
};

// Each way a string gives a buffer that held the secret back to the allocator.
TEST_F(WipingStringTest, EveryBufferItGivesBackIsWiped) {
    // A shorter text could sit inside the object, and then no block would be released.
    const std::wstring secret = L"a password long enough to live outside the object";
    struct Case {
        const char* name;
        std::function<void(Observed&)> release;
    };
    const Case cases[] = {
        {"growth by append", [&](Observed& s) { s.append(200, L'x'); }},
        {"growth by reserve", [&](Observed& s) { s.reserve(1000); }},
        {"a longer text assigned", [&](Observed& s) { s = std::wstring(500, L'y'); }},
        {"shrink to fit", [&](Observed& s) {
             s.resize(2);
             s.shrink_to_fit();
         }},
        {"move-assigned over", [&](Observed& s) { s = Observed(std::wstring_view(L"another long text, held elsewhere")); }},
        {"destroyed", [&](Observed& s) { Observed gone(std::move(s)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptBlocks::FreeAll();
        {
            // The string ends with the inner scope, before the checks, so its last buffer is
            // inspected too.
            Observed s(secret.c_str());
            c.release(s);
        }
        // Without this, a case that released nothing would pass unnoticed.
        ASSERT_FALSE(KeptBlocks::Released().empty());
        for (const KeptBlocks::Block& b : KeptBlocks::Released()) EXPECT_TRUE(AllZero(b.bytes, b.size));
    }
}

// A short text stays in the object itself, which is freed with whatever holds it.
TEST_F(WipingStringTest, TheObjectItselfIsWipedWhenItGoes) {
    for (const wchar_t* text : {L"", L"pw", L"a text that needs a block of its own"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
        // The test owns the raw storage, so its bytes remain readable after the explicit
        // destructor call.
        alignas(Observed) unsigned char storage[sizeof(Observed)] = {};
        auto* s = new (storage) Observed(text);
        // Taken while the string is alive; where it points tells whether the text was kept inside
        // the object.
        const wchar_t* inside = s->data();
        s->~Observed();
        // The object's bytes other than its pointer and length, which hold no text.
        if (inside >= reinterpret_cast<const wchar_t*>(storage) &&
            inside < reinterpret_cast<const wchar_t*>(storage + sizeof storage)) {
            EXPECT_TRUE(AllZero(reinterpret_cast<const unsigned char*>(inside),
                                storage + sizeof storage - reinterpret_cast<const unsigned char*>(inside)));
        }
        for (const KeptBlocks::Block& b : KeptBlocks::Released()) EXPECT_TRUE(AllZero(b.bytes, b.size));
    }
}

TEST_F(WipingStringTest, WipeEmptiesTheTextAndClearsTheWholeBuffer) {
    // Shrinking to 3 leaves old characters beyond the end, which a wipe of the visible text alone
    // would miss.
    platform::WipingString s(300, 'p');
    s.resize(3);
    const char* bytes = s.data();
    const size_t capacity = s.capacity();
    s.Wipe();
    EXPECT_TRUE(s.empty());
    // If the buffer had been exchanged, the old pointer could no longer be read.
    ASSERT_EQ(s.data(), bytes);
    EXPECT_TRUE(AllZero(reinterpret_cast<const unsigned char*>(bytes), capacity));
}

}  // namespace
