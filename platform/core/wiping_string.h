#pragma once
// WipingString, WipingWString, WipingU16String: standard strings for a password or another
// secret. Every buffer they give back to the allocator is wiped first (when the text grows,
// shrinks to fit or is replaced by a longer one), and the string wipes its own buffer when
// it goes, the short-text buffer inside the object included. A copy made from one into a
// plain std::string is an ordinary string again, which its owner must wipe; pass these on as
// views (std::wstring_view, c_str()) or as the wiping type itself.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/secure_wipe.h"

namespace platform {

// Wipes each block before handing it back to `Backing`, which allocates and frees it (the
// standard allocator; tests put one in that keeps the blocks to look at them).
template <class T, class Backing = std::allocator<T>>
class WipingAllocator : public Backing {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Backing>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    template <class U, class B>
    WipingAllocator(const WipingAllocator<U, B>& other) noexcept : Backing(static_cast<const B&>(other)) {}

    void deallocate(T* p, size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        Backing::deallocate(p, n);
    }

    friend bool operator==(const WipingAllocator& a, const WipingAllocator& b) noexcept {
        return static_cast<const Backing&>(a) == static_cast<const Backing&>(b);
    }
};

template <class Char, class Backing = std::allocator<Char>>
class BasicWipingString : public std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char, Backing>> {
    using Base = std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char, Backing>>;

public:
    using Base::Base;
    BasicWipingString() = default;
    BasicWipingString(std::basic_string_view<Char> text) : Base(text.data(), text.size()) {}
    BasicWipingString(const std::basic_string<Char>& text) : Base(text.data(), text.size()) {}
    BasicWipingString(const BasicWipingString&) = default;
    BasicWipingString(BasicWipingString&&) noexcept = default;
    BasicWipingString& operator=(const BasicWipingString&) = default;
    BasicWipingString& operator=(BasicWipingString&&) noexcept = default;
    BasicWipingString& operator=(std::basic_string_view<Char> text) {
        Base::assign(text.data(), text.size());
        return *this;
    }
    BasicWipingString& operator=(const std::basic_string<Char>& text) {
        Base::assign(text.data(), text.size());
        return *this;
    }
    BasicWipingString& operator=(const Char* text) {
        Base::assign(text);
        return *this;
    }

    // A text held in the object itself never reaches the allocator: it is wiped here.
    ~BasicWipingString() { SecureWipe(this->data(), this->capacity() * sizeof(Char)); }

    // Overwrites the whole buffer and empties the text; the buffer stays allocated.
    void Wipe() noexcept {
        SecureWipe(this->data(), this->capacity() * sizeof(Char));
        this->clear();
    }
};

using WipingString = BasicWipingString<char>;
using WipingWString = BasicWipingString<wchar_t>;
using WipingU16String = BasicWipingString<char16_t>;

}  // namespace platform
